// Tool calls per second through the real HTTP stack with the official SDK client.
//
//   node bench/mcp/load.mjs URL [seconds=5] [clients=8]
// Each client initializes once, then calls "echo" back to back; prints one JSON line.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../tests/mcp_client/package.json"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await load("@modelcontextprotocol/sdk/client/streamableHttp.js");

const [url, seconds = "5", clients = "8"] = process.argv.slice(2);
if (!url) {
  console.error("usage: node load.mjs URL [seconds] [clients]");
  process.exit(2);
}

async function worker(deadline, latencies) {
  const client = new Client({ name: "vaxo-mcp-load", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  let calls = 0;
  while (performance.now() < deadline) {
    const t = performance.now();
    const r = await client.callTool({ name: "echo", arguments: { text: "hello" } });
    if (r.isError) throw new Error("tool error: " + JSON.stringify(r));
    latencies.push(performance.now() - t);
    calls++;
  }
  await client.close();
  return calls;
}

const latencies = [];
const start = performance.now();
const deadline = start + Number(seconds) * 1000;
const counts = await Promise.all(Array.from({ length: Number(clients) }, () => worker(deadline, latencies)));
const elapsed = (performance.now() - start) / 1000;
latencies.sort((a, b) => a - b);
const total = counts.reduce((a, b) => a + b, 0);
const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))];
console.log(JSON.stringify({
  url, clients: Number(clients), calls: total, seconds: Number(elapsed.toFixed(2)),
  calls_per_second: Math.round(total / elapsed),
  p50_ms: Number(pct(50).toFixed(3)), p99_ms: Number(pct(99).toFixed(3)),
}));
