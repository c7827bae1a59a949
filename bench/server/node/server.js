// The smallest Node.js server that answers {"kind":"current"} as tovik-server
// does: the session by its token's digest, the same view from the same store.
//   node server.js STORE PORT
'use strict';
const http = require('node:http');
const crypto = require('node:crypto');
const Database = require('better-sqlite3');

const [store, port] = process.argv.slice(2);
const db = new Database(store, { fileMustExist: true });
db.pragma('foreign_keys = ON');
db.pragma('busy_timeout = 5000');

const session = db.prepare(
  'SELECT s.account_id,s.workspace_id,m.role FROM sessions s ' +
    'JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id ' +
    'WHERE digest=$1 AND expires_at>$2').raw();
const account = db.prepare('SELECT username,display_name FROM accounts WHERE id=$1').raw();
const workspaces = db.prepare(
  'SELECT w.id,w.name,m.role,w.shortcuts FROM workspaces w JOIN memberships m ' +
    'ON w.id=m.workspace_id WHERE m.account_id=$1 ORDER BY w.name,w.id').raw();
const activity = db.prepare(
  'SELECT event,created_at FROM activity WHERE workspace_id=$1 ' +
    'ORDER BY created_at DESC,id DESC LIMIT 5').raw();
const begin = db.prepare('BEGIN');
const commit = db.prepare('COMMIT');
const rollback = db.prepare('ROLLBACK');

function view(token) {
  const digest = crypto.createHash('sha256').update(token).digest('hex');
  const now = Math.floor(Date.now() / 1000);
  begin.run();
  try {
    const found = session.get({ 1: digest, 2: now });
    if (!found) return null;
    const [accountId, active] = found;
    const [username, name] = account.get({ 1: accountId });
    let shortcuts = [];
    const spaces = workspaces.all({ 1: accountId }).map(([id, wname, role, list]) => {
      if (id === active) shortcuts = list.split(',');
      return { id, name: wname, role };
    });
    const events = activity.all({ 1: active }).map(([event, timestamp]) => ({ event, timestamp }));
    commit.run();
    return { username, name, active, workspaces: spaces, shortcuts, activity: events };
  } finally {
    if (db.inTransaction) rollback.run();
  }
}

function cookie(header) {
  for (const pair of (header || '').split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0 && pair.slice(0, eq).trim() === 'tovik_session') return pair.slice(eq + 1).trim();
  }
  return '';
}

const bodyLimit = 64 * 1024;

function answer(res, status, body, extra = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...extra });
  res.end(body);
}

// The Host is this server's, and an Origin, if any, is the page's own.
function ownOrigin(req) {
  const host = req.headers.host || '';
  const [name, hostPort] = host.split(':');
  if (hostPort !== String(server.address().port) || (name !== '127.0.0.1' && name !== 'localhost'))
    return false;
  const origins = req.headersDistinct.origin;
  return !origins || (origins.length === 1 && origins[0] === `http://${host}`);
}

// The same checks as tovik-server's, in its order: path, method, content
// type, X-Tovik, Host and Origin, body limit.
const server = http.createServer((req, res) => {
  if (req.url.split(/[?#]/)[0] !== '/api/workspace') return answer(res, 404, '"invalid"');
  if (req.method !== 'POST') return answer(res, 405, '"invalid"', { Allow: 'POST' });
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json' || req.headers['x-tovik'] !== 'workspace' || !ownOrigin(req))
    return answer(res, 403, '"forbidden"');
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= bodyLimit) chunks.push(c);
  });
  req.on('end', () => {
    if (size > bodyLimit) return answer(res, 413, '"invalid"');
    let action;
    try {
      action = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return answer(res, 400, '"invalid"');
    }
    if (!action || action.kind !== 'current') return answer(res, 400, '"invalid"');
    let body;
    try {
      body = JSON.stringify(view(cookie(req.headers.cookie)));
    } catch {
      return answer(res, 500, '"internal"');
    }
    answer(res, 200, body);
  });
});
server.keepAliveTimeout = 30000;
server.listen(Number(port), '127.0.0.1', () => {
  process.stdout.write(`listening on http://127.0.0.1:${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
