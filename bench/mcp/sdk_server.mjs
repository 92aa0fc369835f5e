// The reference: the official SDK's own McpServer on its streamable-HTTP transport, stateless
// with JSON responses (the SDK's documented stateless pattern: a server and transport per
// request), serving the same "echo" tool as bench_mcp_bench --serve.
//
//   node bench/mcp/sdk_server.mjs PORT
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../tests/mcp_client/package.json"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { McpServer } = await load("@modelcontextprotocol/sdk/server/mcp.js");
const { StreamableHTTPServerTransport } = await load("@modelcontextprotocol/sdk/server/streamableHttp.js");
const z = await load("zod");

function makeServer() {
  const server = new McpServer({ name: "bench-sdk", version: "1.0.0" });
  server.registerTool(
    "echo",
    { description: "Echoes its text.", inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: "text", text: JSON.stringify({ text }) }], structuredContent: { text } }),
  );
  return server;
}

const port = Number(process.argv[2] ?? 0);
const httpServer = http.createServer(async (req, res) => {
  if (req.method !== "POST" || !req.url.startsWith("/mcp")) {
    res.writeHead(405).end();
    return;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    res.writeHead(400).end();
    return;
  }
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
httpServer.listen(port, "127.0.0.1", () => {
  console.log(`serving MCP at http://127.0.0.1:${httpServer.address().port}/mcp`);
});
