#!/usr/bin/env node
// The desktop's default browser in the sign-in tests and the demo: xdg-open
// runs it with the URL to open (as $BROWSER), and it shows that URL in the
// system Chromium, headless, driven by puppeteer-core.
//
//   BROWSER=/path/open-in-chromium.mjs xdg-open https://...
//
// Environment:
//   VIRO_BROWSER_CA        PEM file of the CA the sign-in host's certificate
//                          must chain to; the host's key is then trusted in
//                          Chromium by its SPKI hash (no profile changes)
//   VIRO_BROWSER_SIGN_IN_HOST  https origin of the sign-in pages, when the
//                          URL to open is an app's loopback start address
//                          that redirects there (default: VIRO_LOGIN_HOST)
//   VIRO_BROWSER_ACTION    "sign-in" (default): fill in and send the sign-in
//                          form, then follow the redirect to the app;
//                          "wait": show the sign-in page and send the form
//                          only once the file VIRO_BROWSER_GO exists
//   VIRO_BROWSER_USER, VIRO_BROWSER_PASSWORD   what the user types
//   VIRO_BROWSER_RELOAD    "1": load the final page once more, as a reload would
//   VIRO_BROWSER_REPORT    file that receives one JSON line per step
//   VIRO_BROWSER_HEADFUL   "1": show the window (needs a display)
//   VIRO_BROWSER_DEADLINE_MS   bound of the whole run (default 25000)
//   VIRO_CHROMIUM          the browser (default /usr/bin/chromium)
//
// Reports carry no codes or tokens: URLs are reported without their query
// and fragment.
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { X509Certificate, createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import tls from 'node:tls';

import puppeteer from 'puppeteer-core';

const env = process.env;
const target = process.argv[2];
const deadline = Date.now() + Number(env.VIRO_BROWSER_DEADLINE_MS ?? 25000);
const left = () => Math.max(1, deadline - Date.now());

const report = (entry) => {
  if (env.VIRO_BROWSER_REPORT) appendFileSync(env.VIRO_BROWSER_REPORT, `${JSON.stringify(entry)}\n`);
};
const bare = (url) => {
  try {
    const u = new URL(url);
    return `${u.origin}${u.pathname}`;
  } catch {
    return String(url).split(/[?#]/)[0];
  }
};
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The SPKI hash of the host's certificate, once it has been checked against
// the CA: Chromium then trusts exactly that key and nothing else.
async function pinnedSpki(url) {
  const { hostname, port } = new URL(url);
  const cert = await new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: hostname, port: Number(port || 443), ca: readFileSync(env.VIRO_BROWSER_CA), servername: undefined,
      checkServerIdentity: () => undefined, timeout: left(),
    }, () => { resolve(socket.getPeerCertificate().raw); socket.end(); });
    socket.on('error', reject);
    socket.on('timeout', () => { socket.destroy(new Error('TLS handshake timed out')); });
  });
  const spki = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

let browser;
const profile = mkdtempSync(join(tmpdir(), 'viro-chromium-'));
const watchdog = setTimeout(async () => {
  report({ step: 'deadline' });
  try { browser?.process()?.kill('SIGKILL'); } catch { /* already gone */ }
  rmSync(profile, { recursive: true, force: true });
  process.exit(3);
}, left());

async function main() {
  if (!target) throw new Error('no URL to open');
  const args = ['--no-first-run', '--no-default-browser-check', '--disable-gpu', '--disable-dev-shm-usage',
    '--password-store=basic', '--use-mock-keychain'];
  // Chromium's sandbox needs user namespaces, which root does not get.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const signInHost = target.startsWith('https:') ? target
    : env.VIRO_BROWSER_SIGN_IN_HOST || (env.VIRO_LOGIN_HOST && `https://${env.VIRO_LOGIN_HOST}`);
  if (env.VIRO_BROWSER_CA && signInHost) {
    args.push(`--ignore-certificate-errors-spki-list=${await pinnedSpki(signInHost)}`);
  }
  browser = await puppeteer.launch({
    executablePath: env.VIRO_CHROMIUM || '/usr/bin/chromium',
    headless: env.VIRO_BROWSER_HEADFUL !== '1',
    userDataDir: profile,
    args,
    timeout: left(),
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(left());
  // Whether the arguments this browser was started with (readable by every
  // user of the machine) carry the request's state or code challenge.
  const argumentsCarrySecrets = /state=|code_challenge=/.test(process.argv.slice(2).join(' '));
  report({ step: 'opened', url: bare(target), argumentsCarrySecrets });
  await page.goto(target, { waitUntil: 'domcontentloaded', timeout: left() });
  await page.waitForSelector('input[name=login]', { timeout: left() });
  report({ step: 'sign-in-page', url: bare(page.url()) });

  if ((env.VIRO_BROWSER_ACTION ?? 'sign-in') === 'wait') {
    while (!existsSync(env.VIRO_BROWSER_GO ?? '')) {
      if (Date.now() >= deadline) throw new Error('nobody said go');
      await sleep(50);
    }
  }
  await page.type('input[name=login]', env.VIRO_BROWSER_USER ?? '');
  await page.type('input[name=password]', env.VIRO_BROWSER_PASSWORD ?? '');
  // The form's answer redirects through the provider to the app's redirect
  // URI, whose relay page loads the answer into the query.
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'domcontentloaded', timeout: left() }).catch(() => undefined),
    page.click('form[action$="/login"] button[type=submit]'),
  ]);
  // Chromium shows its own error page when nobody listens at the redirect URI.
  const unreachable = page.url().startsWith('chrome-error:');
  // The relay page moves the answer into the query; the app's page follows.
  const settled = !unreachable && await page.waitForFunction(
    () => document.readyState !== 'loading' && (document.body?.innerText ?? '').length > 0
      && !document.body.innerText.includes('Completing the sign-in'),
    { timeout: Math.min(left(), 8000) },
  ).then(() => true, () => false);
  const closed = settled && await page.evaluate(
    () => document.body.innerText.includes('You can close this window'),
  ).catch(() => false);
  const text = await page.evaluate(() => document.body?.innerText ?? '').catch(() => '');
  report({ step: 'answered', url: bare(page.url()), closed, unreachable, text: text.slice(0, 200) });

  if (env.VIRO_BROWSER_RELOAD === '1') {
    const again = await page.goto(page.url(), { waitUntil: 'domcontentloaded', timeout: left() })
      .then((response) => `status ${response?.status()}`, (error) => error.message.split('\n')[0]);
    report({ step: 'reloaded', outcome: again.replace(/\?.*$/, '') });
  }
}

try {
  await main();
  report({ step: 'done' });
} catch (error) {
  report({ step: 'failed', message: String(error.message).split('\n')[0].replace(/\?\S*/g, '') });
} finally {
  clearTimeout(watchdog);
  await browser?.close().catch(() => undefined);
  rmSync(profile, { recursive: true, force: true });
}
