// What the client scripts share: a deadline, the tool calls, and how a run ends.

// Ends the process with status 3 when the run has not finished after `ms`.
export function deadline(ms) {
  return setTimeout(() => {
    console.error("timed out");
    process.exit(3);
  }, ms);
}

// Calls each {"name", "arguments"} in turn: the CallToolResult, or {"thrown", "code"} for an error.
export async function callTools(client, calls) {
  const results = [];
  for (const call of calls) {
    try {
      results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
    } catch (e) {
      results.push({ thrown: String(e.message), code: e.code ?? null });
    }
  }
  return results;
}

// Prints the one JSON line of the run and closes the client.
export async function finish(out, client, timer) {
  console.log(JSON.stringify(out));
  await client.close();
  clearTimeout(timer);
}

export function fail(e) {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
}
