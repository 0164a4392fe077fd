// A real `kelbrin serve` on a free loopback port, headless Chromium through
// playwright-core, and the synchronisation calls computers make, for the
// page tests. Every page a test opens is watched: a console error or
// warning, a failed subresource or a content security policy violation
// fails the test.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const KELBRIN = process.env.KELBRIN_EXE ?? resolve(here, '../../build/kelbrin');
export const CHROMIUM = process.env.CHROMIUM_EXE ?? '/usr/bin/chromium';
export const PASSWORD = 'hemmelig kode';

export async function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.unref();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await check()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A room server with its own data directory and the extra configuration
// lines given; stop() ends it and removes it.
export async function startServer({ config: extra = [], ceiling = 1000000000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kelbrin-browser-'));
  const port = await freePort();
  mkdirSync(join(dir, 'data'), { mode: 0o700 });
  writeFileSync(join(dir, 'admin-password'), PASSWORD + '\n', { mode: 0o600 });
  const config = join(dir, 'server.toml');
  writeFileSync(
    config,
    [
      `listen = "127.0.0.1:${port}"`,
      `data = "${join(dir, 'data')}"`,
      `admin_password_file = "${join(dir, 'admin-password')}"`,
      `disk_ceiling_bytes = ${ceiling}`,
      ...extra,
      '',
    ].join('\n'),
  );
  const proc = spawn(KELBRIN, ['serve', '-config', config], { stdio: ['ignore', 'inherit', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  let exited = false;
  proc.on('exit', () => (exited = true));
  await waitFor(async () => {
    if (exited) throw new Error('kelbrin serve ended at start');
    return (await fetch(url + '/healthz')).ok;
  }, 'kelbrin serve');
  return {
    url,
    port,
    dir,
    data: join(dir, 'data'),
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        await waitFor(() => exited, 'kelbrin serve to stop', 10000);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One enrolled computer talking the synchronisation interface.
export class Computer {
  constructor(server, person, name) {
    this.server = server;
    this.person = person;
    this.name = name;
    this.token = createHash('sha256').update(`${person}/${name}/${Math.random()}`).digest('hex');
  }
  headers(extra = {}) {
    return { Authorization: `Bearer ${this.token}`, ...extra };
  }
  async join(invite = '') {
    const body = { person: this.person, computer: this.name, token: this.token };
    if (invite) body.invite = invite;
    const r = await fetch(this.server.url + '/api/v1/join', { method: 'POST', body: JSON.stringify(body) });
    assert.equal(r.status, 200, await r.clone().text());
    this.id = (await r.json()).machine_id;
    return this.id;
  }
  // The computer's view of itself: status, role and end of administrator rights.
  async state() {
    const r = await fetch(this.server.url + '/api/v1/join', { headers: this.headers() });
    assert.equal(r.status, 200);
    return r.json();
  }
  async upload(path, content) {
    const data = Buffer.from(content);
    const sha256 = createHash('sha256').update(data).digest('hex');
    let r = await fetch(this.server.url + '/api/v1/uploads', {
      method: 'POST',
      headers: this.headers(),
      body: JSON.stringify({ path, base_hash: '', size: data.length, sha256, bundle: false }),
    });
    assert.equal(r.status, 201, await r.clone().text());
    const { id } = await r.json();
    r = await fetch(`${this.server.url}/api/v1/uploads/${id}`, {
      method: 'PUT',
      headers: this.headers({ 'X-Kelbrin-Offset': '0' }),
      body: data,
    });
    assert.equal(r.status, 204);
    r = await fetch(`${this.server.url}/api/v1/uploads/${id}/complete`, { method: 'POST', headers: this.headers() });
    assert.equal(r.status, 200, await r.clone().text());
  }
  // Takes up the cleanup order and reports how it ended.
  async reportPurge(status, reason = '') {
    let r = await fetch(this.server.url + '/api/v1/purge', { headers: this.headers() });
    assert.equal(r.status, 200);
    const order = await r.json();
    r = await fetch(`${this.server.url}/api/v1/purge/${order.id}/start`, { method: 'POST', headers: this.headers() });
    assert.equal(r.status, 204);
    const body = reason ? { status, reason } : { status };
    r = await fetch(`${this.server.url}/api/v1/purge/${order.id}/complete`, {
      method: 'POST',
      headers: this.headers(),
      body: JSON.stringify(body),
    });
    assert.ok(r.ok, await r.clone().text());
  }
  async ticket(kind = 'admin') {
    const r = await fetch(`${this.server.url}/api/v1/${kind}-ticket`, { method: 'POST', headers: this.headers() });
    assert.equal(r.status, 200);
    return (await r.json()).ticket;
  }
}

// A local dashboard in a folder of its own (HOME and the XDG folders
// there), with stand-ins for xdg-open and zenity first on PATH; zenity runs
// the shell text given. With client (server, person, computer and an
// optional invite) it is `kelbrin run -config` of a configuration made for
// it; with host, the update test host with those arguments; otherwise
// `kelbrin desktop --no-browser` on the one desktop port, not set up.
// files (path: content, a path ending in "/" a folder) are in the folder
// before the run starts. Gives
// its address, token, folder and stop().
export async function startDashboard({ client, host, zenity = 'exit 1', files = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kelbrin-dashboard-'));
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\n${zenity}\n`, { mode: 0o755 });
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    PATH: `${bin}:${process.env.PATH}`,
  };
  const folder = join(dir, 'Kelbrin');
  if (client) {
    mkdirSync(folder);
    for (const [path, content] of Object.entries(files)) {
      if (path.endsWith('/')) {
        mkdirSync(join(folder, path), { recursive: true });
        continue;
      }
      mkdirSync(dirname(join(folder, path)), { recursive: true });
      writeFileSync(join(folder, path), content);
    }
  }
  // The port of a configuration follows from its path; one that another
  // program happens to hold (a connection's local port) gets a new path.
  let run;
  for (let attempt = 1; ; attempt++) {
    try {
      run = await launchDashboard(dir, env, folder, { client, host, attempt });
      break;
    } catch (e) {
      if (!(client || host) || attempt === 5 || !/ports are occupied/.test(e.message)) throw e;
    }
  }
  const { proc, url, token } = run;
  let exited = false;
  proc.on('exit', () => (exited = true));
  return {
    url,
    token,
    dir,
    folder,
    // A page of this dashboard that holds the run's cookie, at path.
    async open(page, path = '/') {
      await page.goto(`${url}/unlock?token=${token}`);
      if (path !== '/') await page.goto(url + path);
      return page;
    },
    async stop() {
      if (!exited) {
        const done = new Promise((ok) => proc.on('exit', ok));
        proc.kill('SIGINT');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One start of a dashboard for startDashboard: gives the process, its
// address and token, or fails with what it printed when it ended first.
async function launchDashboard(dir, env, folder, { client, host, attempt }) {
  const configDir = join(dir, `run-${attempt}`);
  let program = KELBRIN;
  let args = ['desktop', '--no-browser'];
  if (host || client) mkdirSync(configDir);
  if (client) {
    const lines = [
      `server = "${client.server}"`,
      `folder = "${folder}"`,
      `person = "${client.person}"`,
      `computer = "${client.computer}"`,
      `state = "${join(dir, 'state')}"`,
    ];
    if (client.invite) lines.push(`invite = "${client.invite}"`);
    writeFileSync(join(configDir, 'client.toml'), lines.join('\n') + '\n');
    args = ['run', '-config', join(configDir, 'client.toml')];
  }
  if (host) {
    program = process.env.UPDATE_HOST_EXE;
    args = ['-config', join(configDir, 'client.toml'), ...host];
  }
  const proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stderr.on('data', (d) => {
    out += d;
    process.stderr.write(d);
  });
  const url = await new Promise((ok, fail) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Kelbrin: (http:\/\/[^\s]+)\//);
      if (m) ok(m[1]);
    });
    proc.on('exit', (code) => fail(new Error(`the dashboard ended with ${code}: ${out}`)));
  });
  const tokenFile =
    host || client
      ? join(configDir, readdirSync(configDir).find((f) => f.startsWith('desktop-token-')))
      : join(dir, 'config', 'kelbrin', 'desktop-token');
  return { proc, url, token: readFileSync(tokenFile, 'utf8').trim() };
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}`);
  const args = ['--disable-dev-shm-usage'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A browser context whose pages record every problem; check() asserts
// there were none (apart from the statuses the test expects).
export async function watchedContext(browser, options = {}) {
  const context = await browser.newContext(options);
  const problems = [];
  const expected = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  context.on('page', (page) => watch(page, problems, expected));
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      return page;
    },
    // A status the test causes on purpose (the browser notes it on the console).
    expectStatus(status) {
      expected.push(status);
    },
    check() {
      assert.deepEqual(problems, [], 'page problems');
    },
  };
}

function watch(page, problems, expected) {
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    const text = m.text();
    if (expected.some((s) => text.includes(`status of ${s}`))) return;
    problems.push(`${m.type()}: ${text} (${page.url()})`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // Loads that a navigation cut short (the test moved on) are no failure;
    // a refused, blocked or broken load has another error.
    if (r.failure()?.errorText === 'net::ERR_ABORTED') return;
    problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    const s = r.status();
    if (s >= 400 && !expected.includes(s)) problems.push(`status ${s}: ${r.url()}`);
  });
}

export async function login(page, server, password = PASSWORD) {
  await page.goto(server.url + '/admin/login');
  await page.getByLabel('Adgangskode').fill(password);
  await page.getByRole('button', { name: 'Log ind' }).click();
  await page.waitForLoadState();
}

// A page of a new watched context, logged in to the panel; done() checks
// that the context saw no problem and closes it.
export async function adminPage(browser, server, options) {
  const w = await watchedContext(browser, options);
  const page = await w.newPage();
  await login(page, server);
  return {
    w,
    page,
    async done() {
      w.check();
      await w.context.close();
    },
  };
}

// The folder under the build tree where screenshots are kept.
export const SCREENSHOTS = process.env.KELBRIN_SCREENSHOTS ?? resolve(here, '../../build/screenshots');

// Saves a screenshot of the whole page in SCREENSHOTS for people to look at.
export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// A test CA and a server certificate for 127.0.0.1 made with openssl in
// dir: ca.crt, server.crt and server.key.
export function makeTestCA(dir) {
  mkdirSync(dir, { recursive: true });
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Kelbrin test CA', '-keyout', 'ca.key', '-out', 'ca.crt');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.crt');
  return join(dir, 'ca.crt');
}

// nginx with TLS on a free port, its certificate from makeTestCA(dir), and
// location as the body of its one location block.
async function startNginx(dir, location) {
  const port = await freePort();
  // As the super-user nginx hands its workers to an unprivileged user, who
  // could not enter the test's private folders.
  const user = process.getuid?.() === 0 ? 'user root;\n' : '';
  writeFileSync(
    join(dir, 'nginx.conf'),
    `${user}daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${dir}/server.crt;
    ssl_certificate_key ${dir}/server.key;
    location / {
${location}
    }
  }
}
`,
  );
  const nginx = existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';
  const proc = spawn(nginx, ['-c', join(dir, 'nginx.conf'), '-p', dir], { stdio: ['ignore', 'inherit', 'inherit'] });
  let exited = false;
  proc.on('exit', () => (exited = true));
  await waitFor(
    () =>
      new Promise((ok) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.end();
          ok(true);
        });
        s.on('error', () => ok(false));
      }),
    'nginx',
  );
  return {
    url: `https://127.0.0.1:${port}`,
    ca: join(dir, 'ca.crt'),
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        await waitFor(() => exited, 'nginx to stop', 10000);
      }
    },
  };
}

// nginx in front of the server on its own port with TLS.
export async function startTLSProxy(server) {
  const dir = join(server.dir, 'tls');
  makeTestCA(dir);
  return startNginx(
    dir,
    `      proxy_pass http://127.0.0.1:${server.port};
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Proto https;`,
  );
}

// nginx serving the files of root over TLS (certificate from
// makeTestCA(dir)).
export async function startStaticSite(dir, root) {
  return startNginx(dir, `      root ${root};`);
}

// The room's administrator at work in the panel (a page of its own):
// invitation codes, approvals with a role, role changes and stops.
export async function roomAdmin(browser, server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await login(page, server);
  // The block of a computer on the computer view, once it has asked.
  async function machine(person, computer) {
    const end = Date.now() + 20000;
    for (;;) {
      await page.goto(server.url + '/admin/computers');
      const b = page.locator('li.machine', { hasText: `${person} - ${computer}` });
      if ((await b.count()) > 0) return b;
      if (Date.now() > end) throw new Error(`${person} - ${computer} never asked to join`);
      await new Promise((r) => setTimeout(r, 300));
    }
  }
  async function press(person, computer, button, role) {
    const b = await machine(person, computer);
    if (role) await b.getByLabel('Rettighed').selectOption(role);
    await b.getByRole('button', { name: button }).click();
    await page.waitForURL(server.url + '/admin');
  }
  return {
    async invite() {
      await page.goto(server.url + '/admin');
      await page.getByRole('button', { name: 'Opret invitation' }).click();
      return (await page.locator('#invite-code').textContent()).trim();
    },
    approve: (person, computer, role = 'sync') => press(person, computer, 'Godkend computer', role),
    setRole: (person, computer, role) => press(person, computer, 'Gem rettighed', role),
    revoke: (person, computer) => press(person, computer, 'Stop adgang'),
    close: () => context.close(),
  };
}
