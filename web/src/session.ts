import type { Action, View, Workspace } from "./model";

/**
 * What one action brought back: its result (a View or null), or the failure
 * value. `temporary` comes with every answer of a server, successful or not:
 * whether it keeps its data only while it runs.
 */
export type Answer = ({ ok: true; value: unknown } | { ok: false; failure: unknown }) & { temporary?: boolean };

/** Sends one action. It resolves with the answer, and rejects only when nothing came back. */
export type Transport = (action: Action) => Promise<Answer>;

/** A transport from a call that resolves with the result and rejects with the failure value. */
export function settled(send: (action: Action) => Promise<unknown>): Transport {
  return (action) =>
    send(action).then(
      (value): Answer => ({ ok: true, value }),
      (failure: unknown): Answer => ({ ok: false, failure }),
    );
}

type Invoke = (command: string, args: unknown, options: unknown) => Promise<unknown>;

declare global {
  var __TOVIK_DESKTOP__: unknown;
  var __TOVIK_INVOKE__: Invoke | undefined;
}

/** Fixed when the script loads: the window shell marks the page before any script runs. */
export const desktop: boolean = globalThis.__TOVIK_DESKTOP__ === true;

const messages: Record<string, string> = {
  invalid: "Check your entries. Use a valid username and a password of at least 15 characters.",
  taken: "That username is unavailable.",
  credentials: "Incorrect username or password.",
  unauthorized: "Session expired. Sign in again.",
  forbidden: "Access denied. Refresh your workspace.",
  busy: "Too many attempts. Please wait a minute.",
  internal: "Workspace unavailable. Try again.",
};

/** The page's wording for a failure value; anything but one of the seven code strings reads as internal. */
export function message(failure: unknown): string {
  return typeof failure === "string" && Object.hasOwn(messages, failure) ? messages[failure] : messages.internal;
}

export function desktopTransport(): Transport {
  return settled((action) => {
    const invoke = globalThis.__TOVIK_INVOKE__;
    if (typeof invoke !== "function") return Promise.reject(new Error("no bridge"));
    return invoke("workspace", { action }, undefined);
  });
}

export function httpTransport(fetcher: typeof fetch = (input, init) => fetch(input, init)): Transport {
  return async (action) => {
    const response = await fetcher("/api/workspace", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tovik": "workspace" },
      body: JSON.stringify(action),
    });
    const temporary = response.headers.get("x-tovik-temporary") === "1";
    let body: unknown;
    try {
      body = await response.json();
    } catch (failure) {
      return { ok: false, failure, temporary };
    }
    return response.ok ? { ok: true, value: body, temporary } : { ok: false, failure: body, temporary };
  };
}

export interface SessionState {
  view: View | null;
  temporary: boolean;
  busy: boolean;
  error: string;
}

/** The page's single owner of the current view, the busy flag and the error message. */
export class Session {
  view: View | null = null;
  temporary = false;
  busy = true;
  error = "";
  readonly desktop: boolean;
  private inFlight = false;
  private readonly transport: Transport;
  private readonly listeners = new Set<() => void>();
  private teardown: (() => void) | null = null;

  constructor(options: { desktop: boolean; transport?: Transport }) {
    this.desktop = options.desktop;
    this.transport = options.transport ?? (options.desktop ? desktopTransport() : httpTransport());
  }

  get active(): Workspace | null {
    const view = this.view;
    return view?.workspaces.find((w) => w.id === view.active) ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Sends one action; true when a View or null came back. Never throws. */
  async run(action: Action): Promise<boolean> {
    if (this.inFlight) return false;
    this.inFlight = true;
    this.busy = true;
    this.error = "";
    this.notify();
    let answer: Answer;
    try {
      answer = await this.transport(action);
    } catch (failure) {
      answer = { ok: false, failure };
    }
    if (answer.temporary !== undefined) this.temporary = answer.temporary;
    if (answer.ok) {
      this.view = answer.value === null || answer.value === undefined ? null : (answer.value as View);
    } else {
      if (answer.failure === "unauthorized" || action.kind === "current") this.view = null;
      this.error = message(answer.failure);
    }
    this.inFlight = false;
    this.busy = false;
    this.notify();
    return answer.ok;
  }

  /** First read, then on window focus and every minute while visible and no form holds the focus. */
  start(win: Window = window): void {
    if (this.teardown) return;
    const refresh = () => void this.run({ kind: "current" });
    const tick = () => {
      const doc = win.document;
      if (doc.visibilityState !== "visible") return;
      if (doc.activeElement?.closest("form")) return;
      refresh();
    };
    win.addEventListener("focus", refresh);
    const timer = win.setInterval(tick, 60_000);
    this.teardown = () => {
      win.removeEventListener("focus", refresh);
      win.clearInterval(timer);
    };
    refresh();
  }

  stop(): void {
    this.teardown?.();
    this.teardown = null;
  }
}
