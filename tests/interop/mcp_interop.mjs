// Checks the service's MCP endpoint with the official MCP TypeScript SDK, through both of the
// SDK's client transports: Streamable HTTP pointed at the service's Unix socket, and stdio
// through the zorv_embedder_mcp bridge.
//
//   node mcp_interop.mjs --socket PATH --bridge PROGRAM [--timeout-ms N]
//
// Exits 0 when every check passes, 1 on a failed check, 2 when the time limit runs out.
import http from 'node:http';
import { parseArgs } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const { values: args } = parseArgs({
  options: {
    socket: { type: 'string' },
    bridge: { type: 'string' },
    'timeout-ms': { type: 'string', default: '60000' },
  },
});
if (!args.socket || !args.bridge) {
  console.error('usage: node mcp_interop.mjs --socket PATH --bridge PROGRAM [--timeout-ms N]');
  process.exit(1);
}
const timeoutMs = Number(args['timeout-ms']);
const deadline = setTimeout(() => {
  console.error(`interop: time limit of ${timeoutMs} ms reached`);
  process.exit(2);
}, timeoutMs);

// fetch over the Unix socket: the SDK takes a fetch function, so requests to http://localhost
// go to the service's socket instead of TCP.
function unixFetch(socketPath) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const target = new URL(url);
      const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
      const req = http.request(
        { socketPath, path: target.pathname + target.search, method: init.method ?? 'GET', headers },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const status = res.statusCode ?? 0;
            const body = status === 204 || status === 304 ? null : Buffer.concat(chunks);
            const responseHeaders = new Headers();
            for (const [k, v] of Object.entries(res.headers)) {
              if (v !== undefined) responseHeaders.set(k, Array.isArray(v) ? v.join(', ') : v);
            }
            resolve(new Response(body, { status, headers: responseHeaders }));
          });
          res.on('error', reject);
        },
      );
      req.on('error', reject);
      if (init.signal) {
        if (init.signal.aborted) req.destroy(new Error('aborted'));
        init.signal.addEventListener('abort', () => req.destroy(new Error('aborted')));
      }
      if (init.body !== undefined && init.body !== null) req.write(init.body);
      req.end();
    });
}

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

const requestOptions = { timeout: timeoutMs };

function toolText(result) {
  check(Array.isArray(result.content) && result.content.length === 1, 'one content item');
  check(result.content[0].type === 'text', 'a text item');
  return result.content[0].text;
}

async function exercise(label, transport) {
  const client = new Client({ name: 'zorv-interop', version: '1.0.0' });
  await client.connect(transport, requestOptions);
  check(client.getServerVersion()?.name === 'zorv-embedder', `${label}: server name`);
  check(client.getServerCapabilities()?.tools !== undefined, `${label}: tools capability`);
  await client.ping(requestOptions);

  const { tools } = await client.listTools({}, requestOptions);
  check(tools.length === 33, `${label}: 33 tools, got ${tools.length}`);
  check(tools[0].name === 'info' && tools[32].name === 'logs_stream', `${label}: catalogue order`);

  const key = `interop-${label}`;
  const set = await client.callTool({ name: 'kvs_set', arguments: { namespace: 'default', key, value: 'v1' } }, undefined, requestOptions);
  check(!set.isError && JSON.parse(toolText(set)).success === true, `${label}: kvs_set`);
  const got = await client.callTool({ name: 'kvs_get', arguments: { namespace: 'default', key } }, undefined, requestOptions);
  check(!got.isError && JSON.parse(toolText(got)).value === 'v1', `${label}: kvs_get`);

  const added = await client.callTool({ name: 'index_add', arguments: { docs: [{ id: `${label}-1`, text: 'The capital of France is Paris' }] } }, undefined, requestOptions);
  check(!added.isError, `${label}: index_add: ${toolText(added)}`);
  const found = await client.callTool({ name: 'search', arguments: { query: 'capital of France', top_k: 3 } }, undefined, requestOptions);
  check(!found.isError, `${label}: search: ${toolText(found)}`);
  const hits = JSON.parse(toolText(found)).hits;
  check(Array.isArray(hits) && hits.some((h) => h.id === `${label}-1`), `${label}: search finds the document`);

  const failed = await client.callTool({ name: 'search', arguments: { query: 'x', namespace: 'no_such_namespace' } }, undefined, requestOptions);
  check(failed.isError === true && toolText(failed).includes('no_such_namespace'), `${label}: failing tool`);
  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} }, undefined, requestOptions);
  check(unknown.isError === true && toolText(unknown) === 'Unknown tool: no_such_tool', `${label}: unknown tool`);

  await client.close();
  console.log(`interop: ${label}: initialize, ping, 33 tools, kvs_set/kvs_get, index_add, search, failing and unknown tools passed`);
}

try {
  await exercise('http', new StreamableHTTPClientTransport(new URL('http://localhost/mcp'), { fetch: unixFetch(args.socket) }));
  await exercise('stdio', new StdioClientTransport({
    command: args.bridge,
    args: [],
    env: { ...process.env, ZORV_EMBEDDER_SOCKET: args.socket },
    stderr: 'inherit',
  }));
  clearTimeout(deadline);
  console.log('interop: all checks passed');
  process.exit(0);
} catch (error) {
  console.error(`interop: ${error?.stack ?? error}`);
  process.exit(1);
}
