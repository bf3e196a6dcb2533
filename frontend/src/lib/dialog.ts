// Keyboard behaviour of the page's modal dialogs: focus moves into the
// dialog when it opens, Tab and Shift+Tab go round its own controls only,
// Escape closes it, and focus goes back to the control that had it before
// (the button that opened the dialog) when it closes.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The controls inside root that Tab reaches, in document order. */
export function focusables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('inert'));
}

/**
 * The control Tab (or Shift+Tab when backwards) moves to from current,
 * going round at either end; the first (or last) one when current is not
 * among them; null when there is none.
 */
export function nextInCycle<T>(items: readonly T[], current: T | null, backwards: boolean): T | null {
  if (items.length === 0) return null;
  const i = current === null ? -1 : items.indexOf(current);
  if (i < 0) return backwards ? items[items.length - 1] : items[0];
  const n = items.length;
  return items[(i + (backwards ? n - 1 : 1)) % n];
}

export interface ModalOptions {
  /** Called when the user presses Escape inside the dialog. */
  onclose: () => void;
  /** Picks the control that gets focus when the dialog opens; the first one when absent or null. */
  initial?: (root: HTMLElement) => HTMLElement | null;
}

// Open dialogs, the newest last: only the newest one answers the keyboard.
const openDialogs: HTMLElement[] = [];

/**
 * Svelte action for a dialog box: `<div role="dialog" use:modal={{ onclose }}>`.
 * The opener gets focus back when the box leaves the page, if it is still there.
 */
export function modal(node: HTMLElement, options: ModalOptions) {
  let current = options;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const first = current.initial?.(node) ?? focusables(node)[0] ?? null;
  if (first) {
    first.focus();
  } else {
    if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
    node.focus();
  }

  function onKeydown(event: KeyboardEvent): void {
    if (openDialogs[openDialogs.length - 1] !== node) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      current.onclose();
    } else if (event.key === 'Tab') {
      event.preventDefault();
      const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      nextInCycle(focusables(node), active, event.shiftKey)?.focus();
    }
  }

  // Focus that lands outside the box (a click on the page behind it that
  // did not close it) is brought back in.
  function onFocusIn(event: FocusEvent): void {
    if (openDialogs[openDialogs.length - 1] !== node) return;
    if (event.target instanceof Node && !node.contains(event.target)) {
      (focusables(node)[0] ?? node).focus();
    }
  }

  openDialogs.push(node);
  // On the document, so that the keys work also while focus is on the
  // page's body (after a click on the box's background).
  document.addEventListener('keydown', onKeydown);
  document.addEventListener('focusin', onFocusIn);
  return {
    update(next: ModalOptions) {
      current = next;
    },
    destroy() {
      openDialogs.splice(openDialogs.indexOf(node), 1);
      document.removeEventListener('keydown', onKeydown);
      document.removeEventListener('focusin', onFocusIn);
      if (opener?.isConnected) opener.focus();
    },
  };
}
