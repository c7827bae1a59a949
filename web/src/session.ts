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

/**
 * How long an answer may take, the body included. A network that drops the
 * request without a word would otherwise keep the page busy, every button
 * disabled, until it is reloaded. Well beyond the server's own waits (30 s at
 * most for its store).
 */
export const answerBound = 60_000;

export function httpTransport(
  fetcher: typeof fetch = (input, init) => fetch(input, init),
  bound: number = answerBound,
): Transport {
  return async (action) => {
    const late = new AbortController();
    const timer = setTimeout(() => late.abort(), bound);
    try {
      const response = await fetcher("/api/workspace", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tovik": "workspace" },
        body: JSON.stringify(action),
        signal: late.signal,
      });
      const temporary = response.headers.get("x-tovik-temporary") === "1";
      let body: unknown;
      try {
        body = await response.json();
      } catch (failure) {
        return { ok: false, failure, temporary };
      }
      return response.ok ? { ok: true, value: body, temporary } : { ok: false, failure: body, temporary };
    } finally {
      clearTimeout(timer);
    }
  };
}

export interface SessionState {
  view: View | null;
  temporary: boolean;
  busy: boolean;
  error: string;
}

/**
 * What an action refers to in a view: the account for the account's own
 * changes, the account and its active workspace for the active workspace's.
 * An action queued behind another is sent only if this is still what the
 * person saw when they submitted it; empty when it refers to nothing shown.
 */
export function referent(action: Action, view: View | null): string {
  switch (action.kind) {
    case "profile":
    case "create":
    case "switch":
      return view ? `account ${view.username}` : "";
    case "rename":
    case "shortcuts":
      return view ? `account ${view.username}\nworkspace ${view.active}` : "";
    default:
      return "";
  }
}

/** Why a queued action was not sent: what it referred to changed while it waited. */
export function unsent(before: View | null, now: View | null): string {
  if (!now) return "Not saved: you were signed out before your change was sent.";
  if (before?.username !== now.username) return "Not saved: another account signed in before your change was sent.";
  return "Not saved: the active workspace changed before your change was sent.";
}

interface Waiting {
  action: Action;
  key: string;
  /** The view the person saw when they submitted it. */
  seen: View | null;
  resolve: (ok: boolean) => void;
}

/**
 * The page's single owner of the current view, the busy flag and the error
 * message. One action is in flight at a time; an action submitted meanwhile
 * waits its turn, in order, so what a person submits is never lost.
 */
export class Session {
  view: View | null = null;
  temporary = false;
  busy = true;
  error = "";
  readonly desktop: boolean;
  /** The in-flight action as JSON; null when none is. */
  private sending: string | null = null;
  private readonly waiting: Waiting[] = [];
  /** Whether error is a read's: an action sent after it clears it, queued or not. */
  private readFailed = false;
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

  /**
   * Sends one action, or queues it behind the one in flight; true when a View
   * or null came back. Dropped (false, nothing changes) are a read while
   * anything runs, whose answer brings the view anyway, and an action equal
   * to one in flight or waiting: a second press of the same button. Never throws.
   */
  run(action: Action): Promise<boolean> {
    const key = JSON.stringify(action);
    if (this.sending === null) return this.send(action, key, true);
    if (action.kind === "current" || key === this.sending || this.waiting.some((w) => w.key === key)) {
      return Promise.resolve(false);
    }
    return new Promise((resolve) => this.waiting.push({ action, key, seen: this.view, resolve }));
  }

  private async send(action: Action, key: string, fresh: boolean): Promise<boolean> {
    this.sending = key;
    this.busy = true;
    // A failure stays shown while the actions submitted behind it run.
    if (fresh || this.readFailed) this.error = "";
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
      this.readFailed = action.kind === "current";
    }
    let next = this.waiting.shift();
    // Sent as built, a waiting action would act on what the person no longer
    // sees (a rename behind a switch is refused, or renames the wrong one).
    while (next && this.stale(next)) {
      this.error = unsent(next.seen, this.view);
      this.readFailed = false;
      next.resolve(false);
      next = this.waiting.shift();
    }
    if (next) {
      void this.send(next.action, next.key, false).then(next.resolve);
    } else {
      this.sending = null;
      this.busy = false;
      this.notify();
    }
    return answer.ok;
  }

  /** Whether what a waiting action referred to, when it was submitted, has changed since. */
  private stale(waiting: Waiting): boolean {
    const { action, seen } = waiting;
    const was = referent(action, seen);
    if (was === "") return false;
    if (was !== referent(action, this.view)) return true;
    // Built in a draw that came before the view it was submitted against.
    return (action.kind === "rename" || action.kind === "shortcuts") && action.id !== this.view?.active;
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
