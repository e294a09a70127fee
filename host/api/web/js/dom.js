// Small DOM helpers. Text from apps only ever becomes text nodes: nothing here parses HTML.

// An element: h('td', {class: 'num', onclick: f}, 'text', otherNode, ...). Attributes are set as
// attributes (or as listeners for on*), children as nodes or text.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

export function formatSize(bytes) {
  if (bytes === undefined || bytes === null || bytes === '') return '';
  const n = Number(bytes);
  if (!Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// Seconds since 1970 (a number or its text) as local date and time.
export function formatEpoch(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '';
  return formatDate(new Date(n * 1000));
}

export function formatDate(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const pad = (v, w = 2) => String(v).padStart(w, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
         `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// How long ago (or ahead) `date` is, roughly: "just now", "2 min ago", "in 3 h".
export function relativeTime(date, now = Date.now()) {
  const seconds = Math.round((now - date.getTime()) / 1000);
  const span = Math.abs(seconds);
  if (span < 5) return 'just now';
  const [size, unit] = span < 60 ? [1, 's'] : span < 3600 ? [60, 'min'] : span < 86400 ? [3600, 'h'] : [86400, 'd'];
  const n = Math.floor(span / size);
  return seconds >= 0 ? `${n} ${unit} ago` : `in ${n} ${unit}`;
}

// An ISO time of the host as local date and time with how long ago it was; other text as it is.
export function formatWhen(iso) {
  const date = new Date(iso);
  if (!iso || Number.isNaN(date.getTime())) return String(iso || '');
  return `${formatDate(date)} (${relativeTime(date)})`;
}

// Bytes as lines of offset, 16 bytes in hex and their printable characters; the last line holds
// the last byte.
export function hexDump(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = [...row].map((b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = [...row].map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

// An ISO time of the host as local time of day with milliseconds.
export function formatClock(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return String(iso || '');
  const pad = (v, w = 2) => String(v).padStart(w, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

export function pretty(value) {
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

// Runs `fn` once per animation frame at most, however often it is asked for.
export function frameBatcher(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      fn();
    });
  };
}

// Whether the key event comes from a field where typing means text.
export function typingIn(event) {
  const t = event.target;
  return t instanceof HTMLElement && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
}

// A link that saves `href` under `name` when clicked.
export function downloadLink(href, name, label = 'Download') {
  return h('a', {href, download: name || 'download', class: 'download'}, label);
}

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h('a', {href: url, download: name || 'download'});
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A button that copies the text `get()` gives to the clipboard.
export function copyButton(get, label = 'Copy') {
  const button = h('button', {title: 'Copy to the clipboard'}, label);
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(get());
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Select the text to copy it';
    }
    setTimeout(() => { button.textContent = label; }, 1500);
  });
  return button;
}
