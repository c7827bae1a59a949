import { useLayoutEffect, useRef } from "preact/hooks";

/** Where a control is: its path of child positions below `root`, and what it is. */
interface Place {
  path: number[];
  tag: string;
  label: string;
}

const labelOf = (element: Element) => element.getAttribute("name") ?? element.textContent?.trim() ?? "";

// The error notice comes and goes above the content as actions fail and
// start: it does not count in a place, or its arrival would move every place.
const counted = (element: Element) => !element.matches(".notice");
const childrenOf = (element: Element) => Array.prototype.filter.call(element.children, counted) as Element[];

function placeOf(root: Element, element: Element): Place | null {
  const path: number[] = [];
  for (let node: Element | null = element; node !== root; node = node.parentElement) {
    if (node === null || node.parentElement === null || !counted(node)) return null;
    path.unshift(childrenOf(node.parentElement).indexOf(node));
  }
  return { path, tag: element.tagName, label: labelOf(element) };
}

function find(root: Element, place: Place): HTMLElement | null {
  let node: Element | undefined = root;
  for (const index of place.path) node = node && childrenOf(node)[index];
  if (!(node instanceof HTMLElement) || node.tagName !== place.tag || labelOf(node) !== place.label) return null;
  return node;
}

const lost = () => document.activeElement === null || document.activeElement === document.body;

/**
 * Keeps the focus where the person left it inside `root`. A control disabled
 * while an action runs, or a form drawn anew by its key after a save, drops
 * the focus to the document; after the next render the same control (same
 * place, same kind, same name or text) takes it back. A click elsewhere, or
 * a new page (`page`), forgets the place.
 */
export function useKeptFocus(root: { current: HTMLElement | null }, page: unknown): void {
  const place = useRef<Place | null>(null);

  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    const onFocus = (event: FocusEvent) => {
      place.current = event.target instanceof Element ? placeOf(element, event.target) : null;
    };
    const forget = () => (place.current = null);
    element.addEventListener("focusin", onFocus);
    document.addEventListener("pointerdown", forget, true);
    return () => {
      element.removeEventListener("focusin", onFocus);
      document.removeEventListener("pointerdown", forget, true);
    };
  }, [root]);

  useLayoutEffect(() => {
    place.current = null;
  }, [page]);

  // After every render: the controls come back enabled, or drawn anew.
  useLayoutEffect(() => {
    const element = root.current;
    if (!element || !place.current || !lost()) return;
    const target = find(element, place.current);
    if (target && !target.matches(":disabled")) target.focus();
  });
}

/**
 * While `sticker` (the notice) sticks to the top of the window over the
 * content, scrolling to a control (Tab, Shift+Tab, a focus call) stops below
 * it rather than leaving the control under it.
 */
export function useClearBelow(sticker: { current: HTMLElement | null }, shown: boolean): void {
  useLayoutEffect(() => {
    const element = sticker.current;
    if (!shown || !element) return;
    const root = document.documentElement;
    const clear = () => {
      const gap = parseFloat(getComputedStyle(element).top) || 0;
      root.style.scrollPaddingTop = `${Math.ceil(element.offsetHeight + 2 * gap)}px`;
    };
    clear();
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(clear) : null;
    resized?.observe(element);
    return () => {
      resized?.disconnect();
      root.style.removeProperty("scroll-padding-top");
    };
  }, [sticker, shown]);
}
