import { useLayoutEffect, useReducer } from "preact/hooks";
import type { Session } from "./session";

/**
 * Redraws the calling component whenever the session's state changes. It listens
 * from the commit on (a layout effect): a plain effect waits for the next frame,
 * and an answer that comes back before then would never be drawn.
 */
export function useSession(session: Session): void {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useLayoutEffect(() => session.subscribe(() => redraw(undefined)), [session]);
}
