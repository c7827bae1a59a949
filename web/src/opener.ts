import { useRef } from "preact/hooks";

/**
 * The control that had the keyboard as a modal dialog opened. WebKit leaves
 * the focus on <body> when such a dialog closes; a close that opened no page
 * gives it back here (one that opened a page leaves it to that page). Used on
 * the page's one thread only.
 */
export function useOpener() {
  const opened = useRef<{ element: HTMLElement; hash: string } | null>(null);
  return {
    /** Called just before showModal. */
    remember() {
      const active = document.activeElement;
      opened.current =
        active instanceof HTMLElement && active !== document.body ? { element: active, hash: location.hash } : null;
    },
    /** The dialog closes because a page opens. */
    toPage() {
      opened.current = null;
    },
    /** Called from the dialog's close event. */
    giveBack(dialog: HTMLDialogElement | null) {
      const back = opened.current;
      opened.current = null;
      if (!back || !back.element.isConnected || location.hash !== back.hash) return;
      const active = document.activeElement;
      if (active && active !== document.body && !dialog?.contains(active)) return;
      back.element.focus();
    },
  };
}
