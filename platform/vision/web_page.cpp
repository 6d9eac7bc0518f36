// The page of the web windows: built into the module, so nothing is ever read from disk.
#include "web_page.h"

namespace botcore {
namespace {

// Keys are answered as the screen's key waits answer them: a character is its code (space 32,
// 'a' 97), Enter 13, Escape 27, Backspace 8, Tab 9, Delete 127. Keys with Ctrl, Alt or Meta
// are left to the browser, so that its own shortcuts keep working. A frame is asked for only
// when the event stream names a newer one than the window shows, and only once the one before
// it has loaded: a slow viewer skips frames instead of queueing them.
constexpr const char *kScript = R"js('use strict';
const token = new URLSearchParams(location.search).get('token');
function route(path, params) {
  const query = new URLSearchParams(params || {});
  if (token) query.set('token', token);
  const text = query.toString();
  return text ? path + '?' + text : path;
}

const list = document.getElementById('windows');
const status = document.getElementById('status');
const next = document.getElementById('next');
const sent = document.getElementById('sent');
const windows = [];

function load(win) {
  if (win.loading || win.wanted <= win.seq) return;
  win.loading = true;
  const seq = win.wanted;
  const img = new Image();
  img.alt = win.name;
  img.onload = () => {
    img.dataset.seq = String(seq);
    win.img.replaceWith(img);
    win.img = img;
    win.seq = seq;
    win.loading = false;
    load(win);
  };
  img.onerror = () => {
    win.loading = false;
    setTimeout(() => load(win), 1000);
  };
  img.src = route('/frame', {w: win.id, seq: seq});
}

function update(state) {
  state.windows.forEach((entry, id) => {
    let win = windows[id];
    if (!win) {
      const figure = document.createElement('figure');
      figure.dataset.window = entry.name;
      const caption = document.createElement('figcaption');
      caption.textContent = entry.name;
      const img = document.createElement('img');
      img.alt = entry.name;
      figure.append(caption, img);
      list.append(figure);
      win = {id: id, name: entry.name, img: img, seq: 0, wanted: 0, loading: false};
      windows[id] = win;
    }
    win.wanted = Math.max(win.wanted, entry.seq);
    load(win);
  });
  document.body.classList.toggle('waiting', state.waiting);
  status.textContent = state.waiting ?
      'The program waits for a key: press one on this page, or Next.' :
      'Connected: the windows follow the program.';
}

const events = new EventSource(route('/events'));
events.onmessage = (message) => update(JSON.parse(message.data));
events.onerror = () => {
  document.body.classList.remove('waiting');
  status.textContent = 'Not connected: the program has ended, or cannot be reached.';
};

const namedKeys = {Enter: 13, Escape: 27, Backspace: 8, Tab: 9, Delete: 127};
function sendKey(code, label) {
  fetch(route('/key'), {method: 'POST', body: String(code), headers: {'Content-Type': 'text/plain'}})
      .then((response) => {
        sent.textContent = response.ok ? 'Sent ' + label + ' (' + code + ').' :
                                         'The key was refused (' + response.status + ').';
      })
      .catch(() => { sent.textContent = 'The key could not be sent.'; });
}
document.addEventListener('keydown', (event) => {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  let code = namedKeys[event.key];
  if (code === undefined && [...event.key].length === 1) code = event.key.codePointAt(0);
  if (code === undefined) return;
  event.preventDefault();
  sendKey(code, event.key === ' ' ? 'space' : event.key);
});
// The button never takes the focus, so that every key typed goes to the handler above and none
// is taken by the button as a click of its own.
next.addEventListener('mousedown', (event) => event.preventDefault());
next.addEventListener('click', () => { next.blur(); sendKey(32, 'space'); });
)js";

constexpr const char *kStyle = R"css(body {
  font-family: sans-serif;
  margin: 0;
  background: #f4f4f4;
  color: #111;
}
header {
  display: flex;
  flex-wrap: wrap;
  align-items: center;
  gap: 0.5em 1.5em;
  padding: 0.6em 1em;
  background: #23303d;
  color: #fff;
}
h1 {
  font-size: 1.2em;
  margin: 0;
}
header p {
  margin: 0;
}
body.waiting header {
  background: #8a4b00;
}
button {
  font-size: 1em;
  padding: 0.3em 1em;
}
main {
  display: flex;
  flex-wrap: wrap;
  gap: 1em;
  padding: 1em;
}
figure {
  margin: 0;
  padding: 0.5em;
  background: #fff;
  border: 1px solid #ccc;
}
figcaption {
  font-weight: bold;
  margin-bottom: 0.3em;
}
img {
  display: block;
  max-width: 100%;
  image-rendering: pixelated;
}
)css";

}  // namespace

// Builds the document anew for each request of "/", since the token is part of it. The token is
// put into the attributes as it is, without escaping, so it must hold no quote, ampersand or other
// character special to HTML or a URL. The server passes either an empty string or 32 hexadecimal
// digits, which meet this.
std::string page_html(const std::string &token) {
    // The server checks the token on each request, so the style and the script need it in their
    // own addresses, or they are answered with 403. With the token "ab12" the link becomes
    // /page.css?token=ab12; without one it stays /page.css.
    const std::string query = token.empty() ? "" : "?token=" + token;
    // The ids windows, status, next and sent are looked up by the script as soon as it starts;
    // defer holds it back until the body is parsed, so that they exist by then. Style and script
    // are linked, not written inline, because the Content-Security-Policy sent with the page
    // allows them only from the server itself. The main element starts empty: the script adds a
    // figure to it for each window the event stream names.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>botcore windows</title>\n"
           "<link rel=\"stylesheet\" href=\"/page.css" +
           query + "\">\n<script src=\"/page.js" + query +
           "\" defer></script>\n</head>\n<body>\n<header>\n<h1>botcore windows</h1>\n"
           "<p id=\"status\" role=\"status\">Connecting to the program...</p>\n"
           "<button id=\"next\" type=\"button\" tabindex=\"-1\">Next (space)</button>\n"
           "<p id=\"sent\">Keys typed on this page answer the program's key waits.</p>\n"
           "</header>\n<main id=\"windows\"></main>\n</body>\n</html>\n";
}

// The same text for every viewer, whatever the token: the script takes that from the page's own
// address. The pointer is to a string literal, valid as long as the program runs and not to be
// freed.
const char *page_script() {
    return kScript;
}

// Also a literal that lives as long as the program; its end is found by the terminating zero, so
// the text itself must not contain one.
const char *page_style() {
    return kStyle;
}

}  // namespace botcore
