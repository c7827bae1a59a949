import { useRef } from "preact/hooks";

/**
 * The control that had the keyboard as a modal dialog opened. WebKit leaves
 * the focus on <body> when such a dialog closes; a close that opened no page
 * gives it back here. Used on the page's one thread only.
 */
export function useOpener() {
  const opener = useRef<{ element: HTMLElement; hash: string } | null>(null);
  return {
    /** Called just before showModal. */
    remember() {
      const active = document.activeElement;
      opener.current =
        active instanceof HTMLElement && active !== document.body ? { element: active, hash: location.hash } : null;
    },
    /** A close that opens a page: the page decides where the focus goes. */
    forget() {
      opener.current = null;
    },
    /** Called from the dialog's close event. */
    giveBack(dialog: HTMLDialogElement | null) {
      const back = opener.current;
      opener.current = null;
      if (!back || !back.element.isConnected || location.hash !== back.hash) return;
      const active = document.activeElement;
      if (active && active !== document.body && !dialog?.contains(active)) return;
      back.element.focus();
    },
  };
}
