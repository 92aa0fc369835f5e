// Validates an OpenAPI document (a JSON file) against the official OpenAPI schemas; a "$ref"
// that does not resolve makes it invalid too. Prints one JSON line {"valid", "version",
// "errors"}; exits 0 when the document is valid, 1 when it is not, 2 on a usage error.
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2];
if (!file) {
  console.error("usage: node openapi_validate.mjs FILE.json");
  process.exit(2);
}
const validator = new Validator();
const result = await validator.validate(file);
console.log(JSON.stringify({ valid: result.valid, version: validator.version ?? null, errors: result.errors ?? null }));
process.exit(result.valid ? 0 : 1);
