// A value as a tree: objects and arrays fold open and shut, the rest as JSON text. Children are
// made when a node first opens, so a large value costs nothing folded. Each node knows its value
// (node.value), for copying a node.
import {h} from './dom.js';

export function valueTree(value, key = null, open = true) {
  const label = key === null ? [] : [h('span', {class: 'key'}, `${key}: `)];
  if (value === null || typeof value !== 'object') {
    const leaf = h('div', {class: 'leaf'}, ...label, h('span', {class: `json-${value === null ? 'null' : typeof value}`}, JSON.stringify(value)));
    leaf.value = value;
    return leaf;
  }
  const isArray = Array.isArray(value);
  const keys = Object.keys(value);
  const summary = h('summary', {}, ...label, isArray ? `Array(${keys.length})` : `{${keys.length} ${keys.length === 1 ? 'key' : 'keys'}}`);
  const node = h('details', {}, summary);
  node.value = value;
  node.open = open;
  let filled = false;
  node.fill = () => {
    if (filled) return;
    filled = true;
    for (const k of keys) node.append(valueTree(value[k], k, false));
  };
  node.addEventListener('toggle', () => { if (node.open) node.fill(); });
  if (open) node.fill();
  return node;
}

// Opens every node of a tree (making the children as it goes), at most `limit` of them, or shuts
// every node but the root.
export function expandAll(root, limit = 5000) {
  const queue = [root];
  let opened = 0;
  while (queue.length && opened < limit) {
    const node = queue.shift();
    if (node.tagName !== 'DETAILS') continue;
    node.fill();
    node.open = true;
    opened++;
    queue.push(...node.children);
  }
}

export function collapseAll(root) {
  for (const node of root.querySelectorAll('details')) node.open = false;
  if (root.tagName === 'DETAILS') root.open = true;
}

// The JSON text of the node a click or key event came from inside a tree, or null.
export function nodeText(target) {
  const node = target instanceof Element ? target.closest('details, .leaf') : null;
  if (!node || !('value' in node)) return null;
  return JSON.stringify(node.value, null, 2);
}
