// A virtual list: only the rows in sight (and a few more) exist in the DOM, so a list of
// hundreds of thousands of entries scrolls as one of twenty. Rows have one height. It follows new
// rows only while the view is at the end (or while `follow` is on and the person has not
// scrolled up); a selected row keeps its entry when rows are added.
import {h, frameBatcher} from './dom.js';

export const kRowHeight = 20;

export class VirtualList {
  // render(item, index, rowElement) fills a row; onSelect(item, index) hears of selections.
  constructor({render, onSelect = () => {}, label = 'list'}) {
    this.render = render;
    this.onSelect = onSelect;
    this.items = [];
    this.selected = -1;
    this.follow = true;
    this.paused = false;
    this.el = h('div', {class: 'vlist', tabindex: '0', role: 'listbox', 'aria-label': label});
    this.spacer = h('div', {class: 'spacer'});
    this.el.append(this.spacer);
    this.rows = new Map(); // index -> element
    this.draw = frameBatcher(() => this.paint());
    this.el.addEventListener('scroll', () => {
      // Scrolling up stops following; back at the end it follows again.
      this.follow = !this.paused && this.atEnd();
      this.draw();
    });
    this.el.addEventListener('click', (e) => {
      const row = e.target.closest('.row');
      if (row) this.select(Number(row.dataset.index));
    });
    this.el.addEventListener('keydown', (e) => this.key(e));
    new ResizeObserver(() => this.draw()).observe(this.el);
  }

  atEnd() {
    return this.el.scrollTop + this.el.clientHeight >= this.el.scrollHeight - kRowHeight / 2;
  }

  // New contents; `keep` an item to keep selected (by identity).
  setItems(items, keep = undefined) {
    const wasAtEnd = this.follow;
    const selectedItem = keep !== undefined ? keep : this.items[this.selected];
    this.items = items;
    if (selectedItem !== undefined) this.selected = items.indexOf(selectedItem);
    this.spacer.style.height = `${items.length * kRowHeight}px`;
    if (wasAtEnd) this.el.scrollTop = this.el.scrollHeight;
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
    this.draw();
  }

  // Paused, the list stays where it is while rows are added.
  setPaused(paused) {
    this.paused = paused;
    this.follow = !paused && this.atEnd();
  }

  scrollToEnd() {
    this.paused = false;
    this.follow = true;
    this.el.scrollTop = this.el.scrollHeight;
    this.draw();
  }

  select(index, reveal = false) {
    if (index < 0 || index >= this.items.length) return;
    this.selected = index;
    if (reveal) {
      const top = index * kRowHeight;
      if (top < this.el.scrollTop) this.el.scrollTop = top;
      else if (top + kRowHeight > this.el.scrollTop + this.el.clientHeight) {
        this.el.scrollTop = top + kRowHeight - this.el.clientHeight;
      }
    }
    for (const [i, row] of this.rows) row.classList.toggle('selected', i === index);
    this.onSelect(this.items[index], index);
    this.draw();
  }

  key(e) {
    const page = Math.max(1, Math.floor(this.el.clientHeight / kRowHeight) - 1);
    const moves = {ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page};
    if (e.key in moves) {
      e.preventDefault();
      const from = this.selected < 0 ? (moves[e.key] > 0 ? -1 : this.items.length) : this.selected;
      this.select(Math.min(this.items.length - 1, Math.max(0, from + moves[e.key])), true);
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      this.select(e.key === 'Home' ? 0 : this.items.length - 1, true);
    }
  }

  paint() {
    if (this.follow) this.el.scrollTop = this.el.scrollHeight;
    const first = Math.max(0, Math.floor(this.el.scrollTop / kRowHeight) - 10);
    const last = Math.min(this.items.length, Math.ceil((this.el.scrollTop + this.el.clientHeight) / kRowHeight) + 10);
    for (const [i, row] of this.rows) {
      if (i < first || i >= last) {
        row.remove();
        this.rows.delete(i);
      }
    }
    for (let i = first; i < last; i++) {
      const item = this.items[i];
      let row = this.rows.get(i);
      if (row && row.item === item && row.version === item.version) continue;
      if (!row) {
        row = h('div', {class: 'row', role: 'option'});
        row.dataset.index = String(i);
        row.style.top = `${i * kRowHeight}px`;
        this.el.append(row);
        this.rows.set(i, row);
      }
      row.item = item;
      row.version = item.version;
      row.replaceChildren();
      row.className = 'row';
      this.render(item, i, row);
      row.classList.toggle('selected', i === this.selected);
      row.setAttribute('aria-selected', String(i === this.selected));
    }
  }
}
