// Browser side of `zorv_embedder ui`. The page talks to the service only through
// the console server: POST rpc (a JSON-RPC 2.0 request, forwarded to the service)
// and GET api/health. Everything the service sends back (ids, texts, messages,
// metadata) reaches the page through textContent, never as HTML.
'use strict';

const POLL_MS = 2000;            // live views, and the retry while the service is down
const LOG_KEEP = 500;            // the service keeps as many; the page shows no more
const DOCS_PAGE = 50;
// A "started" log entry is asked for again until its completion arrives, since a
// completion repeats the id of its start. An operation that never completes
// (a failed search writes no failure entry) must not hold the poll back for ever.
const PENDING_MS = 60000;
const CODE_UNREACHABLE = -32099; // the console server's answer while the service is down
const OPERATIONS = [
  'embed', 'search', 'rerank', 'load_corpus', 'add_docs', 'delete_docs', 'clear_namespace',
  'create_namespace', 'delete_namespace', 'delete_all_namespaces', 'kvs_get', 'kvs_set',
  'kvs_delete', 'vectors_add', 'vectors_get', 'vectors_search', 'vectors_delete',
];

const $ = (id) => document.getElementById(id);
const state = { view: 'namespaces', down: false, namespaces: [], currentNs: '', statsNs: null };

// An error answer of the service, or a request that got no answer.
class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// ---------------------------------------------------------------- helpers

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Errors of the service carry their code; the page's own (a form value it refuses) only say why.
const errorText = (err) => (err instanceof RpcError ? `Error ${err.code}: ${err.message}` : String(err.message || err));

// Shows a text in an element that stays hidden while there is nothing to say.
function showMessage(node, text) {
  node.textContent = text || '';
  node.hidden = !text;
}

function setStatus(node, text, isError) {
  node.textContent = text;
  node.classList.toggle('error', Boolean(isError));
}

// Awaits a call and hands back [result, error], so that loaders read top to bottom.
async function settle(promise) {
  try { return [await promise, null]; } catch (err) { return [null, err]; }
}

// Click, Enter and Space all run the action of a focusable row or card.
function onActivate(node, action) {
  node.tabIndex = 0;
  node.addEventListener('click', action);
  node.addEventListener('keydown', (event) => {
    if (event.target !== node || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    action();
  });
}

// Class names made from service words keep to letters and underscores.
const cssWord = (value) => String(value).replace(/[^A-Za-z_]/g, '');
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const asList = (value) => (Array.isArray(value) ? value : []);
const has = (object, key) => object !== null && typeof object === 'object' && object[key] !== undefined && object[key] !== null;

function formatNumber(value) {
  if (!isNumber(value)) return value === undefined || value === null ? '—' : String(value);
  return Number.isInteger(value) ? value.toLocaleString('en-US') : String(Number(value.toPrecision(6)));
}

function formatMb(mb) {
  if (!isNumber(mb)) return '—';
  if (mb < 1) return `${(mb * 1024).toFixed(1)} KiB`;
  return mb < 1024 ? `${mb.toFixed(1)} MiB` : `${(mb / 1024).toFixed(2)} GiB`;
}

// A key/value table of an answer: scalars as text, nested values as indented JSON.
function kvTable(object) {
  if (!object || typeof object !== 'object' || Array.isArray(object)) return el('pre', 'json', JSON.stringify(object, null, 2));
  if (Object.keys(object).length === 0) return el('p', 'muted', '(empty)');
  const table = el('table', 'kv');
  const body = table.appendChild(el('tbody'));
  for (const [key, value] of Object.entries(object)) {
    const row = body.appendChild(el('tr'));
    row.appendChild(el('th', '', key));
    let shown;
    if (value === null) shown = el('span', 'muted', 'null');
    else if (typeof value === 'object') shown = el('pre', 'json', JSON.stringify(value, null, 2));
    else shown = el('span', typeof value === 'number' ? 'num' : '', formatNumber(value));
    row.appendChild(el('td')).append(shown);
  }
  return table;
}

// ---------------------------------------------------------------- talking to the service

let nextRequestId = 1;

// Calls one method; returns its result or throws an RpcError with code and message.
async function rpc(method, params) {
  const request = { jsonrpc: '2.0', id: nextRequestId++, method };
  if (params !== undefined) request.params = params;
  const headers = { 'Content-Type': 'application/json' };
  const answer = await send('rpc', { method: 'POST', headers, body: JSON.stringify(request) });
  if (!answer || typeof answer !== 'object' || !('result' in answer)) {
    throw new RpcError(-32603, 'The answer carries no result');
  }
  return answer.result;
}

// The service's health JSON, through the console server.
const getHealth = () => send('api/health', { method: 'GET' });

async function send(url, init) {
  let response;
  try {
    response = await fetch(url, { ...init, cache: 'no-store', credentials: 'same-origin' });
  } catch (err) {
    // The console server itself is gone (or the network is): retry as for a down service.
    setServiceDown(true);
    throw new RpcError(CODE_UNREACHABLE, `No answer from the console (${err.message})`);
  }
  const text = await response.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch (_) { /* a plain-text refusal: the text says why */ }
  const error = has(body, 'error') ? body.error : null;
  const down = response.status === 502 || (error !== null && error.code === CODE_UNREACHABLE);
  if (!response.ok && !down && !error) {
    // Refused by the console server before the service saw it.
    const refused = response.status === 401 || response.status === 403
      ? 'Not authorised: open the address that `zorv_embedder ui` printed' : text.trim() || response.statusText;
    throw new RpcError(response.status, refused);
  }
  setServiceDown(down);
  if (down || error) {
    throw new RpcError(has(error, 'code') ? error.code : down ? CODE_UNREACHABLE : response.status,
      has(error, 'message') ? String(error.message) : down ? 'The service is not running' : 'Unknown error');
  }
  if (body === null) throw new RpcError(-32700, 'The answer is not JSON');
  return body;
}

function setServiceDown(down) {
  if (down === state.down) return;
  state.down = down;
  showMessage($('banner'), down ? 'The service is not running — retrying…' : '');
  if (!down) setTimeout(recover, 0);
}

// The service answers again, perhaps as a new process: its operation log starts
// anew, and whatever failed while it was away is loaded again.
function recover() {
  resetLog();
  once(loadNamespaces); // also reloads the document list when that view is open
  if (state.view !== 'namespaces' && state.view !== 'documents') once(VIEWS[state.view].show);
}

// Runs a loader unless the same loader still waits for its answer, so that polls,
// retries and clicks never pile up requests.
const inFlight = new Set();
async function once(loader) {
  if (inFlight.has(loader)) return;
  inFlight.add(loader);
  try { await loader(); } catch (err) { console.error(err); } finally { inFlight.delete(loader); }
}

// Any answer clears the banner; a failure leaves it for the next tick.
const pingService = () => settle(getHealth());

function tick() {
  if (document.hidden) return;
  const view = VIEWS[state.view];
  if (view.poll) once(view.poll);
  else if (state.down) once(pingService);
}

// ---------------------------------------------------------------- views

const VIEWS = {
  namespaces: { show: loadNamespaces },
  search: { show: () => once(loadNamespaces) },
  documents: { show: showDocuments },
  log: { show: pollLog, poll: pollLog },
  jobs: { show: pollJobs, poll: pollJobs },
  health: { show: loadHealth },
};

function showView(name) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, name)) name = 'namespaces';
  state.view = name;
  for (const key of Object.keys(VIEWS)) {
    $(`view-${key}`).hidden = key !== name;
    $(`nav-${key}`).classList.toggle('active', key === name);
    $(`nav-${key}`).ariaCurrent = key === name ? 'page' : null;
  }
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  once(VIEWS[name].show);
}

// ---------------------------------------------------------------- namespaces

async function loadNamespaces() {
  const [result, err] = await settle(rpc('namespace.list'));
  showMessage($('ns-error'), err ? errorText(err) : '');
  if (err) return;
  state.namespaces = asList(result && result.namespaces);
  const names = state.namespaces.map((ns) => String(ns.name));
  if (!names.includes(state.currentNs)) {
    state.currentNs = names.includes('default') ? 'default' : names[0] || '';
  }
  renderNamespaceTable();
  fillNamespaceSelect($('search-namespace'), names);
  fillNamespaceSelect($('docs-namespace'), names);
  if (state.statsNs !== null && names.includes(state.statsNs)) loadNamespaceStats(state.statsNs);
  if (state.view === 'documents') showDocuments();
}

function renderNamespaceTable() {
  const body = $('ns-table').tBodies[0];
  body.replaceChildren();
  for (const ns of state.namespaces) {
    const name = String(ns.name);
    const row = body.appendChild(el('tr', 'clickable'));
    row.dataset.name = name;
    row.classList.toggle('selected', name === state.currentNs);
    row.append(
      el('td', 'mono', name),
      el('td', 'num', formatNumber(ns.doc_count)),
      el('td', '', has(ns, 'quality_name') ? `${ns.quality} (${ns.quality_name})` : formatNumber(ns.quality)),
      el('td', 'num', formatNumber(ns.embed_dim)),
      el('td', 'num', formatMb(ns.storage_mb)),
      modelCell(ns));
    onActivate(row, () => {
      setCurrentNamespace(name);
      loadNamespaceStats(name);
    });
  }
  $('ns-empty').hidden = state.namespaces.length > 0;
}

// The namespace's model is named only when its vectors came from another model
// than the one the embedding daemon runs now.
function modelCell(ns) {
  const cell = el('td');
  if (ns.model_matches !== false) return Object.assign(cell, { className: 'muted', textContent: 'same as daemon' });
  const mark = el('span', 'badge warn', 'model differs');
  mark.title = 'Its vectors come from another model than the daemon runs; namespace.reembed fixes that';
  cell.append(el('span', 'mono', has(ns, 'model') ? ns.model : 'unknown'), ' ', mark);
  return cell;
}

function fillNamespaceSelect(select, names) {
  const options = names.map((name) => Object.assign(el('option', '', name), { value: name }));
  if (options.length === 0) options.push(Object.assign(el('option', '', '(no namespaces)'), { value: '' }));
  select.replaceChildren(...options);
  select.value = state.currentNs;
}

// One current namespace for Search and Documents, marked in the table.
function setCurrentNamespace(name) {
  state.currentNs = name;
  $('search-namespace').value = name;
  $('docs-namespace').value = name;
  for (const row of $('ns-table').tBodies[0].rows) row.classList.toggle('selected', row.dataset.name === name);
}

async function loadNamespaceStats(name) {
  state.statsNs = name;
  $('ns-stats').hidden = false;
  $('ns-stats-title').textContent = `Namespace ${name}`;
  const [stats, err] = await settle(rpc('namespace.stats', { name }));
  if (state.statsNs !== name) return; // another row was clicked meanwhile
  $('ns-stats-body').replaceChildren(err ? el('p', 'error', errorText(err)) : kvTable(stats));
}

// ---------------------------------------------------------------- search

let searchSeq = 0;

// Reads the form; optional parameters are sent only when filled in.
function readSearchParams() {
  const namespace = $('search-namespace').value;
  if (!namespace) throw new Error('Choose a namespace first.');
  const query = $('search-query').value;
  if (!query.trim()) throw new Error('Type a query.');
  const topKInput = $('search-topk');
  const topK = Number(topKInput.value);
  if (topKInput.validity.badInput || !Number.isInteger(topK) || topK < 1) {
    throw new Error('Top k must be a whole number of at least 1.');
  }
  const params = { namespace, query, top_k: topK, rerank: $('search-rerank').checked };
  if ($('search-mode').value) params.mode = $('search-mode').value;
  const filters = parseFilters($('search-filters').value);
  if (filters) params.filters = filters;
  const where = $('search-where').value.trim();
  if (where) params.where = parseWhere(where);
  const minInput = $('search-minscore');
  if (minInput.validity.badInput) throw new Error('Min score must be a number.');
  if (minInput.value.trim() !== '') {
    params.min_score = Number(minInput.value);
    if (!Number.isFinite(params.min_score)) throw new Error('Min score must be a number.');
  }
  return params;
}

// "key=value" lines; the first '=' splits, so values may contain '='.
function parseFilters(text) {
  const filters = {};
  let count = 0;
  text.split('\n').forEach((raw, index) => {
    const line = raw.trim();
    if (!line) return;
    const cut = line.indexOf('=');
    if (cut <= 0) throw new Error(`Filter line ${index + 1} is not key=value: ${line}`);
    filters[line.slice(0, cut).trim()] = line.slice(cut + 1).trim();
    count += 1;
  });
  return count > 0 ? filters : null;
}

function parseWhere(text) {
  let value = null;
  try { value = JSON.parse(text); } catch (err) { throw new Error(`Where is not valid JSON: ${err.message}`); }
  if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  throw new Error('Where must be a JSON object, such as {"year": {"$gte": 2019}}.');
}

async function runSearch() {
  const status = $('search-status');
  $('search-meta').textContent = '';
  let params;
  try { params = readSearchParams(); } catch (err) { return setStatus(status, errorText(err), true); }
  const seq = ++searchSeq;
  setStatus(status, 'Searching…', false);
  const started = performance.now();
  const [result, err] = await settle(rpc('search', params));
  const elapsed = performance.now() - started;
  if (seq !== searchSeq) return; // a newer search has been sent meanwhile
  if (err) {
    setStatus(status, errorText(err), true);
    showMessage($('search-warning'), '');
    $('search-hits').replaceChildren();
    return;
  }
  const hits = asList(result && result.hits);
  setStatus(status, `${hits.length} hits in ${elapsed.toFixed(1)} ms`, false);
  const namespace = has(result, 'namespace') ? String(result.namespace) : params.namespace;
  const mode = has(result, 'mode') ? `, ${result.mode}` : '';
  $('search-meta').textContent = `(${namespace}${mode}${result && result.reranked ? ', reranked' : ''})`;
  const warning = has(result, 'warning') ? result.warning : '';
  showMessage($('search-warning'), typeof warning === 'string' ? warning : JSON.stringify(warning));
  renderHits(hits, namespace);
}

function renderHits(hits, namespace) {
  const box = $('search-hits');
  box.replaceChildren();
  if (hits.length === 0) box.append(el('p', 'muted', 'No hits.'));
  // Bars are relative to the best hit, so that scores of any scale compare at a glance.
  const best = Math.max(0, ...hits.map((hit) => (isNumber(hit.score) ? hit.score : 0)));
  for (const hit of hits) box.append(hitCard(hit, best, namespace));
}

function hitCard(hit, best, namespace) {
  const card = el('article', 'hit');
  const bar = el('div', 'bar');
  const fill = bar.appendChild(el('div', 'bar-fill'));
  const share = isNumber(hit.score) && best > 0 ? clamp((hit.score / best) * 100, 0, 100) : 0;
  fill.style.width = `${share.toFixed(1)}%`;
  const head = card.appendChild(el('div', 'hit-head'));
  head.append(el('span', 'hit-score', isNumber(hit.score) ? hit.score.toFixed(4) : String(hit.score)),
    bar, el('span', 'hit-id', hit.id));
  if (has(hit, 'scores') && typeof hit.scores === 'object') { // each side's own score in hybrid mode
    card.append(el('div', 'hit-sides', Object.entries(hit.scores)
      .map(([side, value]) => `${side} ${isNumber(value) ? value.toFixed(4) : '—'}`).join(' · ')));
  }
  const hasText = typeof hit.text === 'string';
  card.append(el('div', hasText ? 'hit-text' : 'hit-text missing', hasText ? hit.text : '(no stored text)'));
  if (hit.metadata !== undefined) card.append(el('pre', 'hit-meta', JSON.stringify(hit.metadata, null, 2)));
  card.title = 'Open in Documents';
  onActivate(card, () => {
    // Selecting text in a card is not a request to leave the view.
    if (String(window.getSelection() || '')) return;
    openDocument(namespace, String(hit.id), hit);
  });
  return card;
}

// ---------------------------------------------------------------- documents

const docs = { key: null, namespace: '', prefix: '', next: null, items: [], failed: false, selected: null, seq: 0 };

const docsKey = () => `${$('docs-namespace').value}\n${$('docs-prefix').value}`;

// Lists again when the namespace or prefix changed since the last listing, or it failed.
async function showDocuments() {
  if (docs.failed || docs.key !== docsKey()) await loadDocs(true);
}

// Opens a search hit: the list narrows to ids that start with its id, so the
// document itself comes first in id order.
async function openDocument(namespace, id, hit) {
  setCurrentNamespace(namespace);
  $('docs-prefix').value = id;
  docs.key = docsKey(); // listed right here, not again by the view
  showView('documents');
  if (!(await loadDocs(true))) return;
  const found = docs.items.find((item) => String(item.doc.id) === id);
  if (found) showDocDetail(found.doc, found.node, '');
  else showDocDetail(hit, null, 'This document is not in the store any more; its vector can still be found until the namespace is opened again.');
}

// Lists the first page (reset) or the next one; true when the list shows its answer.
async function loadDocs(reset, notice) {
  const status = $('docs-status');
  const more = $('docs-more');
  if (reset) {
    Object.assign(docs, { namespace: $('docs-namespace').value, prefix: $('docs-prefix').value, next: null });
    docs.key = docsKey();
  }
  if (!docs.namespace) {
    setStatus(status, 'Choose a namespace first.', true);
    return false;
  }
  const params = { namespace: docs.namespace, limit: DOCS_PAGE };
  if (docs.prefix) params.prefix = docs.prefix;
  if (!reset && docs.next !== null) params.after = docs.next;
  const seq = ++docs.seq;
  more.disabled = true;
  const [result, err] = await settle(rpc('index.list', params));
  if (seq !== docs.seq) return false; // a newer listing has been asked for
  more.disabled = false;
  docs.failed = Boolean(err);
  if (err) {
    setStatus(status, errorText(err), true);
    return false;
  }
  if (reset) {
    $('docs-list').replaceChildren();
    docs.items = [];
    docs.selected = null;
    $('doc-view').hidden = true;
  }
  for (const doc of asList(result && result.docs)) {
    const node = $('docs-list').appendChild(docEntry(doc));
    docs.items.push({ doc, node });
  }
  docs.next = has(result, 'next') ? result.next : null;
  more.hidden = docs.next === null;
  const where = docs.prefix ? ` with ids starting "${docs.prefix}"` : '';
  const count = docs.items.length === 0
    ? `No documents${where} in ${docs.namespace}.`
    : `${docs.items.length} documents${where} in ${docs.namespace}${docs.next !== null ? ', more to come' : ''}.`;
  setStatus(status, notice ? `${notice} ${count}` : count, false);
  return true;
}

function docEntry(doc) {
  const item = el('li', 'doc-entry');
  const text = typeof doc.text === 'string' ? doc.text.slice(0, 240) : '(no stored text)';
  item.append(el('div', 'doc-entry-id', doc.id), el('div', 'doc-entry-text', text));
  onActivate(item, () => showDocDetail(doc, item, ''));
  return item;
}

function showDocDetail(doc, node, note) {
  docs.selected = doc;
  for (const item of docs.items) item.node.classList.toggle('selected', item.node === node);
  $('doc-view').hidden = false;
  $('doc-id').textContent = String(doc.id);
  const hasText = typeof doc.text === 'string';
  $('doc-text').textContent = hasText ? doc.text : '(no stored text)';
  $('doc-text').classList.toggle('missing', !hasText);
  $('doc-metadata').textContent = doc.metadata === undefined ? '(none)' : JSON.stringify(doc.metadata, null, 2);
  showMessage($('doc-note'), note);
  setStatus($('doc-result'), '', false);
  $('doc-delete').disabled = false;
}

async function deleteSelectedDoc() {
  if (!docs.selected) return;
  const id = String(docs.selected.id);
  if (!window.confirm(`Delete document "${id}" from namespace "${docs.namespace}"?`)) return;
  $('doc-delete').disabled = true;
  const [result, err] = await settle(rpc('index.delete', { id, namespace: docs.namespace }));
  if (err) {
    setStatus($('doc-result'), errorText(err), true);
    $('doc-delete').disabled = false;
    return;
  }
  $('docs-prefix').value = docs.prefix; // list again what was listed
  await loadDocs(true, result && result.deleted ? `Deleted "${id}".` : `"${id}" was not in the store.`);
}

// ---------------------------------------------------------------- operation log

const log = {
  items: [],          // newest first: { id, key, operation, node }
  keys: new Set(),    // "id:status" of every entry shown
  pending: new Map(), // id of a started operation -> when it was seen
  maxId: 0,
  floorId: 0,         // entries up to this id were dropped for room and are not taken again
  generation: 0,      // changes when the log is reset, so that older answers are dropped
  operations: new Set(),
};

function logSinceId() {
  let since = log.maxId;
  const now = Date.now();
  for (const [id, seenAt] of log.pending) {
    if (now - seenAt > PENDING_MS) log.pending.delete(id);
    else since = Math.min(since, id - 1);
  }
  return Math.max(0, since);
}

async function pollLog() {
  const generation = log.generation;
  const [result, err] = await settle(rpc('logs.stream', { since_id: logSinceId() }));
  showMessage($('log-error'), err ? errorText(err) : '');
  if (err || generation !== log.generation) return;
  // Entries come oldest first; each goes on top.
  for (const entry of asList(result && result.logs)) addLogEntry(entry);
  while (log.items.length > LOG_KEEP) {
    const oldest = log.items.pop();
    oldest.node.remove();
    log.keys.delete(oldest.key);
    log.floorId = Math.max(log.floorId, oldest.id);
  }
  updateLogCount();
}

function addLogEntry(entry) {
  const id = Number(entry.id) || 0;
  const status = String(entry.status);
  const key = `${id}:${status}`;
  if (log.keys.has(key) || id <= log.floorId) return;
  log.keys.add(key);
  log.maxId = Math.max(log.maxId, id);
  const finished = log.keys.has(`${id}:completed`) || log.keys.has(`${id}:failed`);
  if ((status === 'started' || status === 'in_progress') && !finished) log.pending.set(id, Date.now());
  else log.pending.delete(id);
  const operation = String(entry.operation);
  addOperationOption(operation);
  const node = logNode(entry, status, operation);
  const filter = $('log-operation').value;
  node.hidden = filter !== '' && filter !== operation;
  $('log-list').prepend(node);
  log.items.unshift({ id, key, operation, node });
}

function logNode(entry, status, operation) {
  const item = el('li', `log-entry status-${cssWord(status)}`);
  const when = new Date(Number(entry.timestamp));
  const known = !Number.isNaN(when.getTime());
  if (known) item.title = when.toLocaleString();
  item.append(
    el('span', 'log-time', known ? when.toLocaleTimeString('en-GB', { hour12: false }) : ''),
    el('span', 'log-status', status),
    el('span', 'log-op', operation),
    el('span', 'log-ns', entry.namespace),
    el('span', 'log-msg', entry.message),
    el('span', 'log-dur', isNumber(entry.duration_ms) && entry.duration_ms > 0 ? `${entry.duration_ms} ms` : ''));
  const meta = entry.metadata;
  const empty = meta === undefined || meta === null ||
    (typeof meta === 'object' && !Array.isArray(meta) && Object.keys(meta).length === 0);
  if (!empty) item.append(el('span', 'log-meta', JSON.stringify(meta)));
  return item;
}

function addOperationOption(operation) {
  if (log.operations.has(operation)) return;
  log.operations.add(operation);
  $('log-operation').append(Object.assign(el('option', '', operation), { value: operation }));
}

function applyLogFilter() {
  const filter = $('log-operation').value;
  for (const item of log.items) item.node.hidden = filter !== '' && filter !== item.operation;
  updateLogCount();
}

function updateLogCount() {
  const filter = $('log-operation').value;
  const shown = log.items.filter((item) => !filter || item.operation === filter).length;
  $('log-count').textContent = filter ? `${shown} of ${log.items.length} entries` : `${log.items.length} entries`;
}

function resetLog() {
  Object.assign(log, { items: [], maxId: 0, floorId: 0, generation: log.generation + 1 });
  log.keys.clear();
  log.pending.clear();
  $('log-list').replaceChildren();
  updateLogCount();
}

// ---------------------------------------------------------------- jobs

// Job cards are kept by key and updated in place, so that a poll never swaps a
// Cancel button out from under the pointer.
const jobCards = new Map();

function listedJobs(result) {
  const jobs = asList(result && result.in_process).map((job) => ({
    uid: `in:${job.key}`, cancelKey: job.key, title: String(job.key), source: 'in process',
    status: String(job.status), pct: job.progress_pct, message: job.message,
  }));
  for (const job of asList(result && result.proc_jobs)) {
    // The process manager's records carry a phase instead of a status, and no progress.
    const details = [['id', job.id], ['pid', job.pid], ['exit code', job.exit_code]]
      .filter(([, value]) => value !== undefined).map(([name, value]) => `${name} ${value}`);
    jobs.push({
      uid: `proc:${job.id}`, cancelKey: job.id, title: has(job, 'name') ? String(job.name) : `job ${job.id}`,
      source: 'zorv_proc', status: String(job.phase || 'unknown'), pct: null, message: details.join(' · '),
    });
  }
  return jobs;
}

async function pollJobs() {
  const [result, err] = await settle(rpc('jobs.list'));
  showMessage($('jobs-error'), err ? errorText(err) : '');
  if (err) return;
  const jobs = listedJobs(result);
  const list = $('jobs-list');
  const seen = new Set();
  jobs.forEach((job, index) => {
    seen.add(job.uid);
    if (!jobCards.has(job.uid)) jobCards.set(job.uid, jobCard());
    const card = jobCards.get(job.uid);
    updateJobCard(card, job);
    if (list.children[index] !== card.root) list.insertBefore(card.root, list.children[index] || null);
  });
  for (const [uid, card] of jobCards) {
    if (seen.has(uid)) continue;
    card.root.remove();
    jobCards.delete(uid);
  }
  $('jobs-empty').hidden = jobs.length > 0;
}

function jobCard() {
  const card = {
    root: el('div', 'job card'), title: el('span', 'job-key'), source: el('span', 'badge'),
    status: el('span', 'badge'), cancel: el('button', 'danger small', 'Cancel'),
    progress: el('div', 'job-progress'), fill: el('div', 'bar-fill'), pct: el('span', 'job-pct'),
    message: el('div', 'job-message'), job: null,
  };
  card.cancel.type = 'button';
  card.cancel.addEventListener('click', () => cancelJob(card));
  card.progress.append(el('div', 'bar'), card.pct);
  card.progress.firstChild.append(card.fill);
  card.root.append(el('div', 'job-head'), card.progress, card.message);
  card.root.firstChild.append(card.title, card.source, card.status, card.cancel);
  return card;
}

function updateJobCard(card, job) {
  card.job = job;
  card.title.textContent = job.title;
  card.source.textContent = job.source;
  card.status.textContent = job.status;
  card.status.className = `badge status-${cssWord(job.status)}`;
  card.progress.hidden = !isNumber(job.pct);
  if (isNumber(job.pct)) {
    card.fill.style.width = `${clamp(job.pct, 0, 100).toFixed(1)}%`;
    card.pct.textContent = `${job.pct.toFixed(1)}%`;
  }
  card.message.textContent = job.message === undefined || job.message === null ? '' : String(job.message);
  card.cancel.hidden = job.status !== 'running' || job.cancelKey === undefined || job.cancelKey === null;
}

async function cancelJob(card) {
  const job = card.job;
  if (!job) return;
  card.cancel.disabled = true;
  const [result, err] = await settle(rpc('jobs.cancel', { key: job.cancelKey }));
  card.cancel.disabled = false;
  if (err) showMessage($('jobs-notice'), errorText(err));
  else if (result && result.cancelled) showMessage($('jobs-notice'), `Cancelled ${job.title}.`);
  else showMessage($('jobs-notice'), `${job.title} was not cancelled${has(result, 'message') ? `: ${result.message}` : '.'}`);
  once(pollJobs);
}

// ---------------------------------------------------------------- health

function loadHealth() {
  const fill = async (box, load) => {
    const [result, err] = await settle(load());
    box.replaceChildren(err ? el('p', 'error', errorText(err)) : kvTable(result));
  };
  return Promise.all([
    fill($('health-service'), getHealth),
    fill($('health-stats'), () => rpc('stats')),
    fill($('health-cache'), () => rpc('cache.stats')),
  ]);
}

// ---------------------------------------------------------------- start

function init() {
  for (const button of document.querySelectorAll('nav [data-view]')) {
    button.addEventListener('click', () => showView(button.dataset.view));
  }
  $('ns-refresh').addEventListener('click', () => once(loadNamespaces));

  // Enter in a field of the form submits it, as the Search button does.
  $('search-form').addEventListener('submit', (event) => { event.preventDefault(); runSearch(); });
  $('search-namespace').addEventListener('change', (event) => setCurrentNamespace(event.target.value));

  $('docs-form').addEventListener('submit', (event) => { event.preventDefault(); loadDocs(true); });
  $('docs-namespace').addEventListener('change', (event) => {
    setCurrentNamespace(event.target.value);
    loadDocs(true);
  });
  $('docs-more').addEventListener('click', () => loadDocs(false));
  $('doc-delete').addEventListener('click', deleteSelectedDoc);

  OPERATIONS.forEach(addOperationOption);
  $('log-operation').addEventListener('change', applyLogFilter);
  updateLogCount();

  $('health-refresh').addEventListener('click', () => once(loadHealth));

  window.addEventListener('hashchange', () => showView(location.hash.slice(1)));
  setInterval(tick, POLL_MS);
  showView(location.hash.slice(1));
  once(loadNamespaces); // fills both namespace selects, whichever view opens first
}

init();
