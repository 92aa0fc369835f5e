// Signs in to a plug-in's MCP endpoint the way an MCP application does with the official SDK
// client: discovery, dynamic registration, authorization with PKCE, then the token. The user's
// browser is played here: it follows the authorization redirects, approves the consent page
// (with its cookie) and comes back from the identity provider with `provider_code`, as the
// provider's own sign-in page would send it. Then lists the tools and makes the given calls.
// A connection the server cannot serve now (503) is made again, at most twice, with the same
// registration and tokens, as an application would after the server's Retry-After.
// Prints one JSON line: {"authorizationUrl", "providerUrl", "tools", "results", "unavailable"
// (the 503s met), "authorizations", "registrations", "tokenSaves" (how often each happened)}.
//
//   node mcp_oauth.mjs <mcp-url> <provider-code> '<calls JSON: [{"name", "arguments"}]>'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
import { callTools, deadline, fail, finish } from "./run.mjs";

const [url, providerCode, callsJson] = process.argv.slice(2);
if (!url || !providerCode) {
  console.error("usage: node mcp_oauth.mjs <mcp-url> <provider-code> [calls-json]");
  process.exit(2);
}
const calls = callsJson ? JSON.parse(callsJson) : [];
const timer = deadline(30000);

// What an MCP application keeps between the steps of a sign-in.
class MemoryProvider {
  constructor() {
    this.client = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
    this.counts = { authorizations: 0, registrations: 0, tokenSaves: 0 };
  }
  get redirectUrl() {
    return "http://127.0.0.1:9/oauth/callback";
  }
  get clientMetadata() {
    return {
      client_name: "vaxo sign-in test",
      redirect_uris: [this.redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "client_secret_post",
    };
  }
  state() {
    return "app-state";
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(info) {
    this.counts.registrations += 1;
    this.client = info;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.counts.tokenSaves += 1;
    this.saved = tokens;
  }
  redirectToAuthorization(authorizationUrl) {
    this.counts.authorizations += 1;
    this.authorizationUrl = authorizationUrl.toString();
  }
  saveCodeVerifier(v) {
    this.verifier = v;
  }
  codeVerifier() {
    return this.verifier;
  }
}

// A browser step: one request, redirects not followed, cookies kept.
const cookies = new Map();
async function visit(target, init = {}) {
  const headers = new Headers(init.headers ?? {});
  if (cookies.size) headers.set("cookie", [...cookies].map(([k, v]) => `${k}=${v}`).join("; "));
  const res = await fetch(target, { ...init, headers, redirect: "manual" });
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(";");
    const eq = pair.indexOf("=");
    cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
  }
  return res;
}
function locationOf(res, base) {
  const where = res.headers.get("location");
  if (!where) throw new Error(`expected a redirect from ${base}, got ${res.status}`);
  return new URL(where, base).toString();
}

const provider = new MemoryProvider();
try {
  const first = new StreamableHTTPClientTransport(new URL(url), { authProvider: provider });
  try {
    await new Client({ name: "vaxo-oauth", version: "1.0.0" }).connect(first);
    throw new Error("connected without signing in");
  } catch (e) {
    if (!(e instanceof UnauthorizedError)) throw e;
  }
  if (!provider.authorizationUrl) throw new Error("no authorization URL was given");

  // The browser: authorization endpoint -> consent page -> approve.
  const authorize = await visit(provider.authorizationUrl);
  const consentUrl = locationOf(authorize, provider.authorizationUrl);
  const page = await visit(consentUrl);
  if (page.status !== 200) throw new Error(`consent page answered ${page.status}`);
  const html = await page.text();
  const field = (name) => {
    const m = html.match(new RegExp(`name="${name}" value="([^"]*)"`));
    return m ? m[1].replace(/&amp;/g, "&").replace(/&quot;/g, '"').replace(/&#39;/g, "'") : "";
  };
  const action = html.match(/action="([^"]+)"/);
  if (!action) throw new Error("consent page has no form");
  const form = new URLSearchParams({ txn_id: field("txn_id"), csrf_token: field("csrf_token"), action: "approve" });
  const approved = await visit(new URL(action[1], consentUrl).toString(), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: form.toString(),
  });
  const providerUrl = locationOf(approved, consentUrl);

  // The identity provider signs the user in and sends the browser back with its code.
  const p = new URL(providerUrl);
  const back = new URL(p.searchParams.get("redirect_uri"));
  back.searchParams.set("code", providerCode);
  back.searchParams.set("state", p.searchParams.get("state"));
  const returned = await visit(back.toString());
  const appUrl = new URL(locationOf(returned, back.toString()));
  if (appUrl.searchParams.get("state") !== "app-state") throw new Error(`state came back as ${appUrl.searchParams.get("state")}`);

  // The application finishes the sign-in and connects with its token.
  await first.finishAuth(appUrl.searchParams.get("code"));
  const unavailable = [];
  let client;
  for (let attempt = 0; ; ++attempt) {
    client = new Client({ name: "vaxo-oauth", version: "1.0.0" });
    try {
      await client.connect(new StreamableHTTPClientTransport(new URL(url), { authProvider: provider }));
      break;
    } catch (e) {
      if (e?.code !== 503 || attempt >= 2) throw e;
      unavailable.push(e.code);
    }
  }
  const out = {
    authorizationUrl: provider.authorizationUrl,
    providerUrl,
    tokenType: provider.saved?.token_type ?? null,
    tools: (await client.listTools()).tools.map((t) => t.name),
    unavailable,
    ...provider.counts,
  };
  out.results = await callTools(client, calls);
  await finish(out, client, timer);
} catch (e) {
  fail(e);
}
