// Drives a plug-in's MCP endpoint with the official SDK client, sending extra headers (such as
// a colon-joined "X-Api-Key"): initialize, list tools, then the given calls. Prints one JSON
// line: {"serverVersion", "tools", "results": [CallToolResult or {"thrown": message}]}.
//
//   node mcp_plugin.mjs <mcp-url> '<headers JSON>' '<calls JSON: [{"name", "arguments"}]>'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { callTools, deadline, fail, finish } from "./run.mjs";

const [url, headersJson, callsJson] = process.argv.slice(2);
if (!url) {
  console.error("usage: node mcp_plugin.mjs <mcp-url> [headers-json] [calls-json]");
  process.exit(2);
}
const headers = headersJson ? JSON.parse(headersJson) : {};
const calls = callsJson ? JSON.parse(callsJson) : [];

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "vaxo-mcp-plugin", version: "1.0.0" });
const timer = deadline(20000);

try {
  await client.connect(transport);
  const out = { serverVersion: client.getServerVersion(), tools: (await client.listTools()).tools };
  out.results = await callTools(client, calls);
  await finish(out, client, timer);
} catch (e) {
  fail(e);
}
