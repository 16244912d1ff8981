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
