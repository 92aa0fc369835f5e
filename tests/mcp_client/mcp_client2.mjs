// Drives a plug-in's MCP endpoint with the current official TypeScript client
// (@modelcontextprotocol/client 2.3), sending extra headers (such as a colon-joined
// "X-Api-Key"), in one of its version modes:
//   pin     2026-07-28 only: server/discover, then every request with its own _meta;
//   auto    server/discover first, the initialize handshake when the server is not modern;
//   legacy  the initialize handshake of the 2025 revisions.
// Connects, lists tools, then makes the given calls. Prints one JSON line: {"era",
// "protocolVersion", "serverVersion", "tools", "results": [CallToolResult or {"thrown"}],
// "exchanges": ["<method> <HTTP status>", ...]}.
//
//   node mcp_client2.mjs <pin|auto|legacy> <mcp-url> '<headers JSON>' '<calls JSON>'
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { callTools, deadline, fail, finish } from "./run.mjs";

const [mode, url, headersJson, callsJson] = process.argv.slice(2);
const modes = { pin: { mode: { pin: "2026-07-28" } }, auto: { mode: "auto" }, legacy: { mode: "legacy" } };
if (!modes[mode] || !url) {
  console.error("usage: node mcp_client2.mjs <pin|auto|legacy> <mcp-url> [headers-json] [calls-json]");
  process.exit(2);
}
const headers = headersJson ? JSON.parse(headersJson) : {};
const calls = callsJson ? JSON.parse(callsJson) : [];

// Every POST the client makes, as its JSON-RPC method and the answer's status.
const exchanges = [];
const recording = async (input, init) => {
  const response = await fetch(input, init);
  let method = "?";
  try {
    method = JSON.parse(init?.body ?? "{}").method ?? "?";
  } catch {}
  if ((init?.method ?? "GET") === "POST") exchanges.push(`${method} ${response.status}`);
  return response;
};

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers }, fetch: recording });
const client = new Client({ name: "vaxo-mcp-client2", version: "1.0.0" }, { versionNegotiation: modes[mode] });
const timer = deadline(20000);

try {
  await client.connect(transport);
  const out = {
    era: client.getProtocolEra(),
    protocolVersion: client.getNegotiatedProtocolVersion(),
    serverVersion: client.getServerVersion(),
    tools: (await client.listTools()).tools,
  };
  out.results = await callTools(client, calls);
  out.exchanges = exchanges;
  await finish(out, client, timer);
} catch (e) {
  fail(e);
}
