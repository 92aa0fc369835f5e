// Drives an MCP endpoint with the official SDK client: initialize, list tools, call the "add"
// tool with good and with bad arguments. Prints one JSON line with what it saw.
//
//   node mcp_smoke.mjs http://127.0.0.1:8000/github/mcp [bearer-token]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { deadline, fail, finish } from "./run.mjs";

const [url, token] = process.argv.slice(2);
if (!url) {
  console.error("usage: node mcp_smoke.mjs <mcp-url> [bearer-token]");
  process.exit(2);
}

const requestInit = token ? { headers: { Authorization: `Bearer ${token}` } } : undefined;
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit });
const client = new Client({ name: "vaxo-mcp-smoke", version: "1.0.0" });

const timer = deadline(20000);

try {
  await client.connect(transport);
  const out = {
    serverVersion: client.getServerVersion(),
    protocolVersion: transport.protocolVersion ?? null,
    sessionId: transport.sessionId ?? null,
    tools: (await client.listTools()).tools,
    good: await client.callTool({ name: "add", arguments: { a: 2, b: 3 } }),
    bad: await client.callTool({ name: "add", arguments: { a: "x" } }),
  };
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    out.unknown = null;
  } catch (e) {
    out.unknown = { code: e.code ?? null, message: String(e.message) };
  }
  await client.ping();
  await finish(out, client, timer);
} catch (e) {
  fail(e);
}
