// Shared by the pages: the session and its token, which every change sends.
const Console = {
  token: null,
  async session() {
    const res = await fetch('/api/session');
    if (!res.ok) return null;
    const s = await res.json();
    Console.token = s.token;
    return s;
  },
  async call(method, path, body) {
    const headers = {};
    if (Console.token) headers['X-Console-Token'] = Console.token;
    if (body !== undefined && !(body instanceof Blob)) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(body);
    }
    return fetch(path, {method, headers, body});
  },
  async errorOf(res) {
    try {
      return (await res.json()).error || res.statusText;
    } catch (e) {
      return res.statusText;
    }
  },
};

// The pages' own steps (no inline scripts: the pages are served with a
// policy that allows scripts from the console alone).
document.addEventListener('DOMContentLoaded', async () => {
  const login = document.getElementById('login');
  if (login) {
    login.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const result = document.getElementById('result');
      result.textContent = '';
      const res = await fetch('/api/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({user: login.user.value, password: login.password.value}),
      });
      if (res.ok) location.href = '/';
      else result.textContent = await Console.errorOf(res);
    });
    return;
  }
  const who = document.getElementById('who');
  if (!who) return;
  const session = await Console.session();
  if (!session) {
    location.href = '/login.html';
    return;
  }
  who.textContent = 'Logged in as ' + session.user;
  const logout = document.getElementById('logout');
  logout.hidden = false;
  logout.addEventListener('click', async () => {
    await Console.call('POST', '/api/logout');
    location.href = '/login.html';
  });
});
