// Local OpenID Connect provider for the sign-in tests, the benchmark and the
// demo. Serves HTTPS on 127.0.0.1 only, with a certificate made by the caller.
//
//   node provider.mjs --cert FILE --key FILE [--port N] [--access-ttl S]
//        [--refresh-ttl S] [--redirect-uri URI] [--client-id ID] [--user NAME]
//        [--rotate-refresh] [--plus-slash-tokens]
//
// --rotate-refresh retires a refresh token when it is used and answers with a
// new one. --plus-slash-tokens makes access and refresh tokens out of the
// standard Base64 alphabet, so every token holds "+" and "/" (characters that
// a form body must carry encoded).
//
// The client secret and the test user's password come from the environment
// (VIRO_PROVIDER_CLIENT_SECRET, VIRO_PROVIDER_PASSWORD) so that they do not
// show in process listings. Once listening it prints one line of JSON,
// {"ready":true,"port":N}, and runs until stdin closes or it gets SIGTERM.
//
// Beside the provider's own routes it offers:
//   GET  /interaction/:uid          sign-in form of the test user
//   POST /interaction/:uid/login    login=...&password=...: signs in and grants
//   POST /interaction/:uid/deny     ends the request with access_denied
//   GET  /test/revocations          JSON list of revocations seen so far
//   GET  /test/token-requests       JSON list of the token endpoint's requests:
//                                   grant type and answer status, in order
//   GET  /test/protected            200 {"sub":...} for "Authorization: Bearer"
//                                   with a live access token, else 401
//   GET  /test/token-fault?kind=K&count=N[&error=E]
//                                   the next N token requests (default 1) are
//                                   answered by fault K instead: "hold" (kept
//                                   until released, then served normally),
//                                   "drop" (connection closed, no answer),
//                                   "bad-gateway" (502 with an HTML page) or
//                                   "error" (400 with {"error": E}),
//                                   "server-error" (500 with {"error": E});
//                                   "none" clears the fault
//   GET  /test/token-held           {"held": number of requests on hold}
//   GET  /test/live-tokens          {"live": number of tokens issued since the
//                                   last /test/forget-issued that still work}
//   GET  /test/forget-issued        forgets the tokens issued so far
//   GET  /test/token-release        serves every request on hold
//   GET  /test/fragment-order?first=state|default
//                                   with "state", every answer redirected
//                                   with a fragment puts its state first
//                                   (#state=...&code=...&id_token=...), as
//                                   some production providers do
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

// Standard output carries only the ready line; the provider's own notices go
// to standard error.
console.log = console.error;
console.info = console.error;

const { values: opts } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    port: { type: 'string', default: '0' },
    'access-ttl': { type: 'string', default: '3600' },
    'refresh-ttl': { type: 'string', default: '86400' },
    'redirect-uri': { type: 'string', default: 'org.orvek.virodemo://signin' },
    'client-id': { type: 'string', default: 'viro-test-client' },
    user: { type: 'string', default: 'test.user' },
    'rotate-refresh': { type: 'boolean', default: false },
    'plus-slash-tokens': { type: 'boolean', default: false },
  },
});

const clientSecret = process.env.VIRO_PROVIDER_CLIENT_SECRET || 'local-development-secret';
const password = process.env.VIRO_PROVIDER_PASSWORD || 'local-development-password';
const accessTtl = Number(opts['access-ttl']);
const refreshTtl = Number(opts['refresh-ttl']);

const revocations = [];
// Every token the token endpoint issued, kept (in this test process only) so
// that a test can ask which of them still work.
let issuedTokens = [];
const tokenRequests = [];

// The port is known only after listen(), but the issuer must be fixed when the
// provider is made, so the server listens first and the provider is attached.
const server = https.createServer({
  cert: readFileSync(opts.cert),
  key: readFileSync(opts.key),
});
await new Promise((resolve) => { server.listen(Number(opts.port), '127.0.0.1', resolve); });
const { port } = server.address();
const issuer = `https://127.0.0.1:${port}`;

const digest = (text) => createHash('sha256').update(text).digest('hex');

const provider = new Provider(issuer, {
  clients: [{
    client_id: opts['client-id'],
    client_secret: clientSecret,
    application_type: 'native',
    // One URI, or several separated by commas.
    redirect_uris: opts['redirect-uri'].split(','),
    response_types: ['code id_token'],
    grant_types: ['authorization_code', 'implicit', 'refresh_token'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  routes: {
    authorization: '/openid/authorize',
    token: '/token',
    revocation: '/revoke',
  },
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  pkce: { required: () => true },
  clockTolerance: 0,
  ttl: {
    AccessToken: accessTtl,
    RefreshToken: refreshTtl,
    AuthorizationCode: 60,
    IdToken: 3600,
    Interaction: 600,
    Session: 3600,
    Grant: 86400,
  },
  // Every sign-in of this client gets a refresh token, with or without
  // offline_access and a consent prompt, and it outlives the browser session.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  expiresWithSession: async () => false,
  rotateRefreshToken: opts['rotate-refresh'],
  revokeGrantPolicy: () => false,
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
  renderError: async (ctx, out) => {
    ctx.type = 'text/plain';
    ctx.body = `${out.error}: ${out.error_description ?? ''}`;
  },
});

// Failures inside the provider go to its log with their cause.
provider.on('server_error', (ctx, error) => { console.error('server_error:', error); });

if (opts['plus-slash-tokens']) {
  // 32 random bytes in standard Base64, with "+" and "/" made certain.
  const plusSlash = () => `+/${randomBytes(32).toString('base64').replace(/=+$/, '')}`;
  provider.AccessToken.prototype.generateTokenId = function generateTokenId() {
    this.format = 'opaque';  // what the provider's own id generation records
    return plusSlash();
  };
  provider.RefreshToken.prototype.generateTokenId = plusSlash;
}

// Every revocation the provider accepted for a token of this client, in order,
// so that tests can see each request and which token it named.
provider.use(async (ctx, next) => {
  await next();
  if (ctx.path !== '/revoke' || ctx.status !== 200) return;
  const token = ctx.oidc?.entities?.AccessToken ?? ctx.oidc?.entities?.RefreshToken;
  if (!token) return;
  revocations.push({
    kind: token.kind,
    hint: ctx.oidc.params.token_type_hint ?? null,
    sha256: digest(ctx.oidc.params.token),
  });
});

// The token endpoint's answers also say how long the refresh token lives.
provider.use(async (ctx, next) => {
  await next();
  if (ctx.path === '/token') {
    tokenRequests.push({ grant_type: ctx.oidc?.params?.grant_type ?? null, status: ctx.status });
  }
  if (ctx.path === '/token' && ctx.status === 200) {
    if (ctx.body?.access_token) issuedTokens.push({ kind: 'AccessToken', value: ctx.body.access_token });
    if (ctx.body?.refresh_token) issuedTokens.push({ kind: 'RefreshToken', value: ctx.body.refresh_token });
  }
  if (ctx.path !== '/token' || ctx.status !== 200 || !ctx.body?.refresh_token) return;
  const stored = await provider.RefreshToken.find(ctx.body.refresh_token);
  if (!stored?.exp) return;
  // A token issued by this request lives its whole lifetime (reading the
  // clock again could already be a second later); a refresh token presented
  // again has what is left of it.
  const since = ctx.oidc.params?.grant_type === 'refresh_token' ? Math.floor(Date.now() / 1000) : stored.iat;
  ctx.body.refresh_token_expires_in = Math.max(0, stored.exp - since);
});

const html = (uid, message) => `<!DOCTYPE html>
<html><head><title>Sign in</title></head><body>
<p>${message}</p>
<form method="post" action="/interaction/${uid}/login">
<input type="text" name="login"><input type="password" name="password">
<button type="submit">Sign in</button>
</form>
<form method="post" action="/interaction/${uid}/deny"><button type="submit">Cancel</button></form>
</body></html>`;

const readForm = (req) => new Promise((resolve, reject) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => {
    body += chunk;
    if (body.length > 8192) reject(new Error('form too large'));
  });
  req.on('end', () => resolve(new URLSearchParams(body)));
  req.on('error', reject);
});

async function signIn(req, res, uid) {
  const form = await readForm(req);
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid || form.get('login') !== opts.user || form.get('password') !== password) {
    res.writeHead(401, { 'content-type': 'text/html' });
    res.end(html(uid, 'Unknown user or wrong password.'));
    return;
  }
  const grant = new provider.Grant({ accountId: opts.user, clientId: details.params.client_id });
  grant.addOIDCScope(String(details.params.scope ?? 'openid'));
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, {
    login: { accountId: opts.user },
    consent: { grantId },
  }, { mergeWithLastSubmission: false });
}

async function interaction(req, res, uid, action) {
  if (req.method === 'GET' && !action) {
    await provider.interactionDetails(req, res);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(html(uid, 'Sign in to continue.'));
  } else if (req.method === 'POST' && action === 'login') {
    await signIn(req, res, uid);
  } else if (req.method === 'POST' && action === 'deny') {
    await provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'The user cancelled the sign-in',
    }, { mergeWithLastSubmission: false });
  } else {
    res.writeHead(404).end();
  }
}

const providerCallback = provider.callback();

// Faults of the token endpoint, so that tests can make races and failures
// happen on purpose instead of by timing luck.
let tokenFault = null;
const heldTokenRequests = [];

function armTokenFault(query) {
  const kind = query.get('kind') ?? 'none';
  tokenFault = kind === 'none' ? null : {
    kind, remaining: Number(query.get('count') ?? '1'), error: query.get('error') ?? 'invalid_grant',
  };
}

// True when the request was taken by a fault.
function applyTokenFault(req, res) {
  if (!tokenFault || tokenFault.remaining <= 0 || req.method !== 'POST' || req.url.split('?')[0] !== '/token') {
    return false;
  }
  tokenFault.remaining -= 1;
  switch (tokenFault.kind) {
    case 'hold':
      heldTokenRequests.push(() => providerCallback(req, res));
      return true;
    case 'drop':
      req.socket.destroy();
      return true;
    case 'bad-gateway':
      res.writeHead(502, { 'content-type': 'text/html' });
      res.end('<html><body><h1>502 Bad Gateway</h1></body></html>');
      return true;
    case 'error':
    case 'server-error':
      res.writeHead(tokenFault.kind === 'error' ? 400 : 500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: tokenFault.error }));
      return true;
    default:
      return false;
  }
}

// Some providers answer with the state first in the fragment; this one puts
// the code first unless asked otherwise.
let stateFirstFragment = false;

function stateFirst(location) {
  const hash = location.indexOf('#');
  if (hash < 0) return location;
  const pieces = location.slice(hash + 1).split('&');
  const state = pieces.findIndex((piece) => piece.startsWith('state='));
  if (state <= 0) return location;
  pieces.unshift(...pieces.splice(state, 1));
  return `${location.slice(0, hash)}#${pieces.join('&')}`;
}

server.on('request', async (req, res) => {
  if (stateFirstFragment) {
    const setHeader = res.setHeader.bind(res);
    res.setHeader = (name, value) => setHeader(
      name, String(name).toLowerCase() === 'location' && typeof value === 'string' ? stateFirst(value) : value,
    );
  }
  const match = /^\/interaction\/([A-Za-z0-9_-]+)(?:\/(login|deny))?$/.exec(req.url.split('?')[0]);
  if (match) {
    interaction(req, res, match[1], match[2]).catch((error) => {
      if (!res.headersSent) res.writeHead(400, { 'content-type': 'text/plain' });
      res.end(`interaction failed: ${error.message}`);
    });
    return;
  }
  if (req.method === 'GET' && req.url === '/test/revocations') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(revocations));
    return;
  }
  if (req.method === 'GET' && req.url === '/test/token-requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(tokenRequests));
    return;
  }
  const [routePath, routeQuery] = req.url.split('?');
  if (req.method === 'GET' && routePath === '/test/token-fault') {
    armTokenFault(new URLSearchParams(routeQuery ?? ''));
    res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    return;
  }
  if (req.method === 'GET' && routePath === '/test/fragment-order') {
    stateFirstFragment = new URLSearchParams(routeQuery ?? '').get('first') === 'state';
    res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    return;
  }
  if (req.method === 'GET' && routePath === '/test/live-tokens') {
    let live = 0;
    for (const { kind, value } of issuedTokens) {
      const token = await provider[kind].find(value).catch(() => undefined);
      if (token && !token.isExpired && !token.consumed) live += 1;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ live }));
    return;
  }
  if (req.method === 'GET' && routePath === '/test/forget-issued') {
    issuedTokens = [];
    res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    return;
  }
  if (req.method === 'GET' && routePath === '/test/token-held') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ held: heldTokenRequests.length }));
    return;
  }
  if (req.method === 'GET' && routePath === '/test/token-release') {
    heldTokenRequests.splice(0).forEach((serve) => serve());
    res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    return;
  }
  if (applyTokenFault(req, res)) return;
  if (req.method === 'GET' && req.url === '/test/protected') {
    const [scheme, value] = (req.headers.authorization ?? '').split(' ');
    const token = scheme === 'Bearer' && value
      ? await provider.AccessToken.find(value).catch(() => undefined) : undefined;
    if (!token || token.isExpired) {
      res.writeHead(401, { 'content-type': 'application/json', 'www-authenticate': 'Bearer' });
      res.end(JSON.stringify({ error: 'invalid_token' }));
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ sub: token.accountId }));
    }
    return;
  }
  // The sandbox's authorization endpoint lives on the same origin.
  req.url = req.url.replace(/^\/openidsandbox\/authorize/, '/openid/authorize');
  providerCallback(req, res);
});

const stop = () => { server.close(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();

process.stdout.write(`${JSON.stringify({ ready: true, port })}\n`);
