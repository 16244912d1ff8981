'use strict';
// The operators' console: one page, views by the address's hash, the REST
// interface under /api/ behind it. The session is an HttpOnly cookie and a
// token that only this tab holds (sessionStorage): every call carries it in
// X-Console-Token, since the cookie alone reaches any port of the host.

const tokenKey = 'fsConsoleToken';
const state = { user: '', token: sessionStorage.getItem(tokenKey) || '', timer: 0 };
const $ = (id) => document.getElementById(id);
const views = ['login', 'overview', 'messages', 'held', 'log'];

function showError(text) {
  const e = $('error');
  e.textContent = text || '';
  e.hidden = !text;
}

async function api(method, path, body, headers) {
  const h = Object.assign({}, headers || {});
  if (state.token) h['X-Console-Token'] = state.token;
  if (body !== undefined && !(body instanceof Blob) && typeof body !== 'string') {
    h['Content-Type'] = 'application/json';
    body = JSON.stringify(body);
  }
  const r = await fetch(path, { method, headers: h, body, credentials: 'same-origin' });
  let data = null;
  const type = r.headers.get('Content-Type') || '';
  if (type.includes('json')) data = await r.json();
  else data = await r.text();
  if (r.status === 401 && path !== '/api/login') {
    toLogin();
    throw new Error('The session has ended: log in again.');
  }
  if (!r.ok) throw new Error((data && data.error) || (r.status + ' ' + r.statusText));
  return data;
}

function text(v) { return v === undefined || v === null ? '' : String(v); }
function cell(tr, v) { const td = document.createElement('td'); td.textContent = text(v); tr.appendChild(td); return td; }
function fillTable(id, rows, cols) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  for (const row of rows || []) {
    const tr = document.createElement('tr');
    for (const c of cols) cell(tr, typeof c === 'function' ? c(row) : row[c]);
    body.appendChild(tr);
  }
}
// The server that serves an alias of a shared store; this one is marked.
function servedBy(a) { return (a.leaseHolder || 'unknown') + (a.leaseHeld ? ' (this server)' : ''); }
function when(unix) { return unix ? new Date(unix * 1000).toLocaleString() : 'never'; }
function duration(s) {
  s = Math.max(0, Math.floor(s));
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + 'd ' : '') + h + 'h ' + m + 'm ' + (s % 60) + 's';
}
function size(n) { return n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KiB' : (n / 1048576).toFixed(1) + ' MiB'; }

function show(view) {
  for (const v of views) $(v).hidden = v !== view;
  for (const a of document.querySelectorAll('#nav a')) a.classList.toggle('current', a.hash === '#' + view);
  clearInterval(state.timer);
  state.timer = 0;
  showError('');
  const load = { overview: loadOverview, messages: loadMessages, held: loadHeld, log: loadLog }[view];
  if (load) {
    load().catch((e) => showError(e.message));
    if (view === 'overview') state.timer = setInterval(() => loadOverview().catch((e) => showError(e.message)), 3000);
  }
}

function toLogin() {
  state.user = state.token = '';
  sessionStorage.removeItem(tokenKey);
  $('nav').hidden = true;
  show('login');
}

function route() {
  if (!state.token) return toLogin();
  const view = (location.hash || '#overview').slice(1);
  show(views.includes(view) && view !== 'login' ? view : 'overview');
}

function loggedIn(s) {
  state.user = s.user;
  state.token = s.token;
  sessionStorage.setItem(tokenKey, s.token);
  $('who').textContent = '(' + s.user + ')';
  $('nav').hidden = false;
  route();
}

async function loadOverview() {
  const s = await api('GET', '/api/status');
  $('uptime').textContent = 'Up ' + duration(s.uptime !== undefined ? s.uptime : Date.now() / 1000 - s.startedAt) +
    (s.version ? ', version ' + s.version : '') + '.';
  fillTable('kernels', s.kernels, ['client', 'address', 'port']);
  const drivers = $('drivers');
  drivers.replaceChildren();
  for (const d of s.drivers || []) {
    const p = document.createElement('p');
    const busy = (d.channels || []).filter((c) => c.playBusy || c.recordBusy).length;
    p.textContent = 'Slot ' + d.segId + (d.library ? ' (' + d.library + ')' : '') + ': ' + busy + ' of ' +
      (d.channels || []).length + ' busy ';
    for (const c of d.channels || []) {
      const b = document.createElement('span');
      b.className = 'chan' + (c.playBusy || c.recordBusy ? ' busy' : '');
      b.textContent = c.resId + (c.playBusy ? ' ▶' : '') + (c.recordBusy ? ' ●' : '') + (c.waiting ? ' +' + c.waiting : '');
      b.title = (c.playBusy ? 'playing ' : '') + (c.recordBusy ? 'recording ' : '') + (c.waiting ? c.waiting + ' waiting' : '') || 'free';
      p.appendChild(b);
    }
    drivers.appendChild(p);
  }
  if (!(s.drivers || []).length) drivers.textContent = 'No driver slots.';
  fillTable('mailboxes', s.mailboxes, ['alias', 'kind', (b) => when(b.lastCheck), 'lastResult', 'checks', 'held', servedBy]);
  fillTable('mail-aliases', s.mailAliases, ['alias', 'sent', 'failed']);
  fillTable('http-agents', s.httpAgents, ['alias', 'port', 'held', 'accepted', 'rejected', 'timedOut', 'dropped']);
  fillTable('icq-agents', s.icqAgents, ['alias', 'uin', (a) => a.online ? 'online' : 'offline', servedBy]);
}

function listOf(data, key) { return Array.isArray(data) ? data : (data && data[key]) || []; }

async function loadMessages() {
  const q = new URLSearchParams();
  if ($('from').value.trim()) q.set('from', $('from').value.trim());
  if ($('to').value.trim()) q.set('to', $('to').value.trim());
  q.set('limit', '200');
  const list = listOf(await api('GET', '/api/messages?' + q), 'messages');
  const body = $('message-list').tBodies[0];
  body.replaceChildren();
  for (const m of list) {
    const tr = document.createElement('tr');
    tr.dataset.id = m.id;
    cell(tr, m.id);
    cell(tr, m.kind);
    cell(tr, size(m.size));
    cell(tr, m.duration !== undefined ? Number(m.duration).toFixed(2) + ' s' : '');
    const td = cell(tr, '');
    if (String(m.kind).startsWith('voice')) {
      // Fetched with the token, then played or saved from memory: neither
      // an <audio> source nor a link can carry the header.
      const audio = document.createElement('audio');
      audio.controls = true;
      audio.preload = 'none';
      const play = document.createElement('button');
      play.type = 'button';
      play.textContent = 'Play';
      play.className = 'play';
      play.addEventListener('click', async () => {
        try {
          if (!audio.src) audio.src = await wavUrl(m.id);
          await audio.play();
        } catch (e) { showError(e.message); }
      });
      td.appendChild(play);
      td.appendChild(audio);
      const a = document.createElement('a');
      a.href = '#messages';
      a.textContent = ' Download ';
      a.className = 'download';
      a.addEventListener('click', async (ev) => {
        ev.preventDefault();
        try { await saveBlob('/api/messages/' + m.id + '/wav', m.id + '.wav'); } catch (e) { showError(e.message); }
      });
      td.appendChild(a);
    }
    const del = document.createElement('button');
    del.type = 'button';
    del.textContent = 'Delete';
    del.className = 'delete';
    del.addEventListener('click', async () => {
      if (!confirm('Delete message ' + m.id + '?')) return;
      try {
        await api('DELETE', '/api/messages/' + m.id);
        tr.remove();
      } catch (e) { showError(e.message); }
    });
    td.appendChild(del);
    body.appendChild(tr);
  }
}

// A file of the interface in memory, fetched with the token.
async function blobUrl(path) {
  const r = await fetch(path, { headers: { 'X-Console-Token': state.token }, credentials: 'same-origin' });
  if (r.status === 401) { toLogin(); throw new Error('The session has ended: log in again.'); }
  if (!r.ok) throw new Error(path + ': ' + r.status + ' ' + r.statusText);
  return URL.createObjectURL(await r.blob());
}
function wavUrl(id) { return blobUrl('/api/messages/' + id + '/wav'); }
async function saveBlob(path, name) {
  const save = document.createElement('a');
  save.href = await blobUrl(path);
  save.download = name;
  save.click();
  setTimeout(() => URL.revokeObjectURL(save.href), 60000);
}

function upload(file) {
  const bar = $('progress'), out = $('upload-result');
  bar.hidden = false;
  bar.value = 0;
  out.textContent = 'Uploading ' + file.name + ' …';
  const x = new XMLHttpRequest();
  x.open('POST', '/api/messages');
  x.setRequestHeader('X-Console-Token', state.token);
  x.setRequestHeader('Content-Type', 'audio/wav');
  x.upload.onprogress = (e) => { if (e.lengthComputable) bar.value = 100 * e.loaded / e.total; };
  x.onload = () => {
    let r = {};
    try { r = JSON.parse(x.responseText); } catch (e) { /* not JSON */ }
    if (x.status === 401) return toLogin();
    if (x.status >= 200 && x.status < 300) {
      bar.value = 100;
      out.textContent = 'Uploaded ' + file.name + ' as message ' + r.id + '.';
      loadMessages().catch((e) => showError(e.message));
    } else {
      out.textContent = '';
      showError('Upload of ' + file.name + ' failed: ' + (r.error || x.status));
    }
  };
  x.onerror = () => showError('Upload of ' + file.name + ' failed: the connection broke.');
  x.send(file);
}

async function loadHeld() {
  const box = $('held-lists');
  box.replaceChildren();
  $('held-item').hidden = true;
  $('held-more').hidden = true;
  for (const [kind, title] of [['mail', 'Held mails'], ['http', 'Held HTTP requests'], ['icq', 'ICQ messages']]) {
    const h = document.createElement('h2');
    h.textContent = title;
    box.appendChild(h);
    let items;
    try {
      items = listOf(await api('GET', '/api/held/' + kind), 'items');
    } catch (e) {
      const p = document.createElement('p');
      p.textContent = e.message;
      box.appendChild(p);
      continue;
    }
    const ul = document.createElement('ul');
    for (const it of items) {
      const key = typeof it === 'string' ? it : (it.key || it.uidl || it.id || it.name);
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = '#held';
      a.textContent = typeof it === 'string' ? it : (it.alias ? it.alias + ': ' : '') + key;
      a.addEventListener('click', async (ev) => {
        ev.preventDefault();
        try {
          const d = await api('GET', '/api/held/' + kind + '/' + encodeURIComponent(key) +
            (it.alias ? '?alias=' + encodeURIComponent(it.alias) : ''));
          const pre = $('held-item');
          pre.textContent = typeof d === 'string' ? d : (d.text !== undefined ? d.text : JSON.stringify(d, null, 2));
          pre.hidden = false;
          // A large item shows its start; the whole is a download.
          const more = $('held-more');
          more.hidden = !(d && d.truncated && kind !== 'http');
          if (!more.hidden) {
            $('held-size').textContent = 'The first ' + size(d.text.length) + ' of ' + size(d.size) + '.';
            $('held-download').onclick = () => saveBlob('/api/held/' + kind + '/' + encodeURIComponent(key) + '/raw' +
              (it.alias ? '?alias=' + encodeURIComponent(it.alias) : ''), key + (kind === 'mail' ? '.eml' : '.txt'))
              .catch((e) => showError(e.message));
          }
        } catch (e) { showError(e.message); }
      });
      li.appendChild(a);
      ul.appendChild(li);
    }
    if (!items.length) ul.textContent = 'None.';
    box.appendChild(ul);
  }
}

async function loadLog() {
  const q = new URLSearchParams({ lines: $('log-lines').value || '200' });
  if ($('log-filter').value) q.set('filter', $('log-filter').value);
  const d = await api('GET', '/api/log?' + q);
  $('log-text').textContent = typeof d === 'string' ? d : listOf(d, 'lines').join('\n');
}

function start() {
  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    showError('');
    try {
      loggedIn(await api('POST', '/api/login', { user: $('user').value, password: $('password').value }));
      $('password').value = '';
    } catch (e) { showError(e.message === '401 Unauthorized' ? 'Wrong user or password.' : e.message); }
  });
  $('logout').addEventListener('click', async () => {
    try { await api('POST', '/api/logout'); } catch (e) { /* gone already */ }
    toLogin();
  });
  $('search').addEventListener('submit', (ev) => { ev.preventDefault(); loadMessages().catch((e) => showError(e.message)); });
  $('log-form').addEventListener('submit', (ev) => { ev.preventDefault(); loadLog().catch((e) => showError(e.message)); });
  $('file').addEventListener('change', () => { for (const f of $('file').files) upload(f); $('file').value = ''; });
  const drop = $('drop');
  drop.addEventListener('dragover', (ev) => { ev.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    for (const f of ev.dataTransfer.files) upload(f);
  });
  window.addEventListener('hashchange', route);
  // A reload of this tab keeps its session; another tab logs in anew.
  if (!state.token) return toLogin();
  fetch('/api/session', { headers: { 'X-Console-Token': state.token }, credentials: 'same-origin' })
    .then((r) => (r.ok ? r.json() : null))
    .then((s) => (s && s.user ? loggedIn({ user: s.user, token: state.token }) : toLogin()))
    .catch(() => toLogin());
}

start();
