// Stand-in page code: records native events, calls native commands, and
// keeps a little state to show that a page was not reloaded.
window.moduleRan = true;
window.events = [];
window.marker = Math.random();
window.addEventListener("mu-event", (e) => window.events.push(e.detail));
window.call = (message) =>
  window.webkit.messageHandlers.mu.postMessage(message).then((ok) => ({ ok }), (e) => ({ err: e.message }));
window.op = (op) =>
  window.webkit.messageHandlers.muWindow.postMessage({ op }).then(() => ({ ok: null }), (e) => ({ err: e.message }));
