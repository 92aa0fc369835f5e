// Validates GraphQL documents against GitHub's published schema (@octokit/graphql-schema).
// Usage: node validate_graphql.mjs documents.json, where the file holds {"name": "document", ...}.
// Prints one JSON line {"name": ["error", ...], ...} with an empty list for each valid document;
// exits 0 when every document is valid, 1 otherwise.
import { readFileSync } from "node:fs";
import { buildClientSchema, extendSchema, parse, validate } from "graphql";
import { schema as github } from "@octokit/graphql-schema";

const documents = JSON.parse(readFileSync(process.argv[2], "utf8"));
let schema = buildClientSchema(github.json);
// GitHub's sub-issues (Issue.parent) are newer than the last published copy of the schema.
if (!schema.getType("Issue").getFields().parent) {
  schema = extendSchema(schema, parse("extend type Issue { parent: Issue }"));
}
const out = {};
let failed = false;
for (const [name, text] of Object.entries(documents)) {
  let errors;
  try {
    errors = validate(schema, parse(text)).map((e) => e.message);
  } catch (e) {
    errors = [String(e.message)];
  }
  if (errors.length > 0) failed = true;
  out[name] = errors;
}
console.log(JSON.stringify(out));
process.exit(failed ? 1 : 0);
