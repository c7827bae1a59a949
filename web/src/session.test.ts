import { afterEach, describe, expect, it, vi } from "vitest";
import type { Action, View } from "./model";
import { answerBound, httpTransport, message, Session, settled } from "./session";

const view: View = {
  username: "ada",
  name: "Ada",
  active: "w1",
  workspaces: [
    { id: "w0", name: "Archive", role: "member" },
    { id: "w1", name: "Home", role: "owner" },
  ],
  shortcuts: ["files"],
  activity: [],
};

/** A transport whose calls wait until the test settles them. */
function manual() {
  const calls: { action: Action; resolve: (v: unknown) => void; reject: (v: unknown) => void }[] = [];
  const transport = settled((action) => new Promise((resolve, reject) => calls.push({ action, resolve, reject })));
  return { calls, transport };
}

// Signed in as ada on a transport whose later calls the test settles itself.
async function signedInManually(first: View = view) {
  const { calls, transport } = manual();
  const session = new Session({ desktop: true, transport });
  const login = session.run({ kind: "login", username: "ada", password: "x".repeat(15) });
  calls[0].resolve(first);
  await login;
  return { calls, session };
}

async function signedIn(send: (action: Action) => Promise<unknown>) {
  const session = new Session({
    desktop: true,
    transport: settled((a) => (a.kind === "login" ? Promise.resolve(view) : send(a))),
  });
  await session.run({ kind: "login", username: "ada", password: "x".repeat(15) });
  return session;
}

describe("error wording", () => {
  it.each([
    ["invalid", "Check your entries. Use a valid username and a password of at least 15 characters."],
    ["taken", "That username is unavailable."],
    ["credentials", "Incorrect username or password."],
    ["unauthorized", "Session expired. Sign in again."],
    ["forbidden", "Access denied. Refresh your workspace."],
    ["busy", "Too many attempts. Please wait a minute."],
    ["internal", "Workspace unavailable. Try again."],
  ])("%s", (code, text) => expect(message(code)).toBe(text));

  it.each([
    ["a parse-failure text", "missing field `kind`"],
    ["an upper-case code", "BUSY"],
    ["an inherited property name", "toString"],
    ["an object", { code: "busy" }],
    ["an Error", new TypeError("Failed to fetch")],
    ["null", null],
  ])("%s reads as internal", (_, value) => expect(message(value)).toBe("Workspace unavailable. Try again."));
});

describe("run", () => {
  it("starts busy and signed out", () => {
    const session = new Session({ desktop: true, transport: manual().transport });
    expect([session.busy, session.view, session.error, session.temporary]).toEqual([true, null, "", false]);
  });

  it("stores a view, then a null result signs out without a message", async () => {
    const results: unknown[] = [view, null];
    const session = new Session({ desktop: true, transport: settled(async () => results.shift()) });
    expect(await session.run({ kind: "current" })).toBe(true);
    expect(session.view).toEqual(view);
    expect(session.active?.name).toBe("Home");
    expect(await session.run({ kind: "logout" })).toBe(true);
    expect([session.view, session.active, session.error, session.busy]).toEqual([null, null, "", false]);
  });

  it("queues an action submitted while another is in flight and sends it after", async () => {
    const { calls, transport } = manual();
    const session = new Session({ desktop: true, transport });
    const first = session.run({ kind: "current" });
    const seen: string[] = [];
    session.subscribe(() => seen.push("redraw"));
    const second = session.run({ kind: "login", username: "ada", password: "x".repeat(15) });
    const third = session.run({ kind: "create", name: "Lab" });
    expect(calls.map((c) => c.action.kind)).toEqual(["current"]);
    expect(seen).toEqual([]);
    calls[0].resolve(null);
    expect(await first).toBe(true);
    expect(calls.map((c) => c.action.kind)).toEqual(["current", "login"]);
    expect(session.busy).toBe(true);
    calls[1].resolve(view);
    expect(await second).toBe(true);
    expect(session.view).toEqual(view);
    expect(calls.map((c) => c.action.kind)).toEqual(["current", "login", "create"]);
    calls[2].reject("forbidden");
    expect(await third).toBe(false);
    expect([session.busy, session.error]).toEqual([false, "Access denied. Refresh your workspace."]);
  });

  // A second press of the same control, and a read, meet a running action.
  it.each<[string, Action]>([
    ["the same sign-in", { kind: "login", username: "ada", password: "x".repeat(15) }],
    ["the same waiting create", { kind: "create", name: "Lab" }],
    ["a read", { kind: "current" }],
  ])("%s while one is in flight is dropped and changes nothing", async (_, action) => {
    const { calls, transport } = manual();
    const session = new Session({ desktop: true, transport });
    const first = session.run({ kind: "login", username: "ada", password: "x".repeat(15) });
    const waiting = session.run({ kind: "create", name: "Lab" });
    const seen: string[] = [];
    session.subscribe(() => seen.push("redraw"));
    expect(await session.run(action)).toBe(false);
    expect(seen).toEqual([]);
    expect([session.busy, session.error, session.view]).toEqual([true, "", null]);
    calls[0].resolve(view);
    await first;
    calls[1].resolve(view);
    await waiting;
    expect(calls.map((c) => c.action.kind)).toEqual(["login", "create"]);
    expect(session.busy).toBe(false);
  });

  it("a failure stays shown while the actions queued behind it run; a read's does not", async () => {
    const { calls, transport } = manual();
    const session = new Session({ desktop: true, transport });
    const rename = session.run({ kind: "rename", id: "w1", name: "X" });
    const create = session.run({ kind: "create", name: "Lab" });
    calls[0].reject("forbidden");
    await rename;
    expect(session.error).toBe("Access denied. Refresh your workspace.");
    calls[1].resolve(view);
    await create;
    expect(session.error).toBe("Access denied. Refresh your workspace.");

    const read = session.run({ kind: "current" });
    const login = session.run({ kind: "login", username: "ada", password: "x".repeat(15) });
    expect(session.error).toBe("");
    calls[2].reject("internal");
    await read;
    expect(session.error).toBe("");
    calls[3].resolve(view);
    expect(await login).toBe(true);
    expect([session.error, session.view]).toEqual(["", view]);
  });

  // A waiting action built against one view meets another: the answer of the one before it.
  const other: View = {
    ...view,
    active: "w2",
    workspaces: [...view.workspaces, { id: "w2", name: "Lab", role: "owner" }],
  };
  const bob: View = { ...view, username: "bob", name: "Bob" };
  it.each<[string, Action, unknown, Action, string]>([
    [
      "a rename behind a switch",
      { kind: "switch", id: "w0" },
      { ...view, active: "w0" },
      { kind: "rename", id: "w1", name: "X" },
      "the active workspace changed",
    ],
    [
      "a rename behind a create",
      { kind: "create", name: "Lab" },
      other,
      { kind: "rename", id: "w1", name: "X" },
      "the active workspace changed",
    ],
    [
      "a shortcuts choice behind a switch",
      { kind: "switch", id: "w0" },
      { ...view, active: "w0" },
      { kind: "shortcuts", id: "w1", pages: ["apps"] },
      "the active workspace changed",
    ],
    [
      "a profile behind a sign-out",
      { kind: "logout" },
      null,
      { kind: "profile", name: "Ada L." },
      "you were signed out",
    ],
    [
      "a create behind a read that finds no session",
      { kind: "current" },
      null,
      { kind: "create", name: "Lab" },
      "you were signed out",
    ],
    [
      "a rename behind a sign-in as another account",
      { kind: "login", username: "bob", password: "x".repeat(15) },
      bob,
      { kind: "rename", id: "w1", name: "X" },
      "another account signed in",
    ],
  ])("%s is not sent, and says why", async (_, first, answer, queued, why) => {
    const { calls, session } = await signedInManually();
    const running = session.run(first);
    const waiting = session.run(queued);
    const later: Action = { kind: "login", username: "cy", password: "y".repeat(15) };
    const after = session.run(later);
    calls[1].resolve(answer);
    await running;
    expect(await waiting).toBe(false);
    expect(session.error).toBe(`Not saved: ${why} before your change was sent.`);
    // What waits behind it still goes out, and the message stays while it runs.
    expect(calls.map((c) => c.action)).toEqual([calls[0].action, first, later]);
    expect(session.busy).toBe(true);
    calls[2].resolve(null);
    await after;
    expect([session.busy, session.error]).toEqual([false, `Not saved: ${why} before your change was sent.`]);
  });

  it("a waiting rename built for a workspace that was already left is not sent", async () => {
    const { calls, session } = await signedInManually({ ...view, active: "w0" });
    const read = session.run({ kind: "current" });
    // The form was drawn while Home (w1) was active, before the view moved on.
    const rename = session.run({ kind: "rename", id: "w1", name: "X" });
    calls[1].resolve({ ...view, active: "w0" });
    await read;
    expect(await rename).toBe(false);
    expect(calls).toHaveLength(2);
    expect(session.error).toBe("Not saved: the active workspace changed before your change was sent.");
  });

  // What the waiting action refers to is as it was: it goes out as built.
  it.each<[string, Action, unknown, Action]>([
    [
      "a rename behind a profile",
      { kind: "profile", name: "A" },
      { ...view, name: "A" },
      { kind: "rename", id: "w1", name: "X" },
    ],
    [
      "a rename behind a failed switch",
      { kind: "switch", id: "w0" },
      "forbidden",
      { kind: "rename", id: "w1", name: "X" },
    ],
    [
      "a profile behind a switch",
      { kind: "switch", id: "w0" },
      { ...view, active: "w0" },
      { kind: "profile", name: "A" },
    ],
    ["a create behind a create", { kind: "create", name: "Lab" }, other, { kind: "create", name: "Den" }],
    [
      "a sign-in behind a sign-out",
      { kind: "logout" },
      null,
      { kind: "login", username: "bob", password: "x".repeat(15) },
    ],
  ])("%s is sent", async (_, first, answer, queued) => {
    const { calls, session } = await signedInManually();
    const running = session.run(first);
    const waiting = session.run(queued);
    if (typeof answer === "string") calls[1].reject(answer);
    else calls[1].resolve(answer);
    await running;
    expect(calls.map((c) => c.action)).toEqual([calls[0].action, first, queued]);
    calls[2].resolve(view);
    expect(await waiting).toBe(true);
  });

  it("an active id without a matching workspace has no active entry", async () => {
    const session = new Session({ desktop: true, transport: settled(async () => ({ ...view, active: "gone" })) });
    await session.run({ kind: "current" });
    expect(session.view).not.toBeNull();
    expect(session.active).toBeNull();
  });

  // What a failure does to the view: only unauthorized, or any failed current, clears it.
  it.each<[string, Action, unknown, boolean]>([
    ["rename forbidden", { kind: "rename", id: "w1", name: "X" }, "forbidden", true],
    ["switch unauthorized", { kind: "switch", id: "w0" }, "unauthorized", false],
    ["profile busy", { kind: "profile", name: "A" }, "busy", true],
    ["create with a bridge text", { kind: "create", name: "A" }, "unknown field `x`, expected `name`", true],
    ["current internal", { kind: "current" }, "internal", false],
    ["current lost server", { kind: "current" }, new TypeError("Failed to fetch"), false],
  ])("%s", async (_, action, failure, keeps) => {
    const session = await signedIn(() => Promise.reject(failure));
    expect(await session.run(action)).toBe(false);
    expect(session.view).toEqual(keeps ? view : null);
    expect(session.error).toBe(message(failure));
    expect(session.busy).toBe(false);
  });

  it("clears the previous message when the next action starts", async () => {
    const { calls, transport } = manual();
    const session = new Session({ desktop: true, transport });
    const first = session.run({ kind: "current" });
    calls[0].reject("busy");
    await first;
    expect(session.error).toBe("Too many attempts. Please wait a minute.");
    const second = session.run({ kind: "current" });
    expect(session.error).toBe("");
    calls[1].resolve(null);
    await second;
    expect(session.error).toBe("");
  });
});

describe("desktop transport", () => {
  afterEach(() => {
    delete globalThis.__TOVIK_INVOKE__;
  });

  it("calls the workspace command with the action and passes rejections on", async () => {
    const invoke = vi.fn((_c: string, args: unknown) =>
      (args as { action: Action }).action.kind === "current" ? Promise.resolve(null) : Promise.reject("taken"),
    );
    globalThis.__TOVIK_INVOKE__ = invoke;
    const session = new Session({ desktop: true });
    expect(await session.run({ kind: "current" })).toBe(true);
    expect(await session.run({ kind: "register", username: "a", password: "b", name: "c", workspace: "d" })).toBe(
      false,
    );
    expect(invoke.mock.calls[0]).toEqual(["workspace", { action: { kind: "current" } }, undefined]);
    expect(session.error).toBe("That username is unavailable.");
    expect(session.temporary).toBe(false);
  });
});

describe("HTTP transport", () => {
  function respond(status: number, body: string, headers: Record<string, string> = {}) {
    const fetcher = vi.fn(async () => new Response(body, { status, headers }));
    return fetcher;
  }

  it("posts the action with the workspace headers", async () => {
    const fetcher = respond(200, "null");
    const transport = httpTransport(fetcher as unknown as typeof fetch);
    await expect(transport({ kind: "login", username: "ada", password: "pw" })).resolves.toEqual({
      ok: true,
      value: null,
      temporary: false,
    });
    const [url, init] = fetcher.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/workspace");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", "X-Tovik": "workspace" });
    expect(init.body).toBe('{"kind":"login","username":"ada","password":"pw"}');
  });

  // The temporary flag comes with every answer, also with a failure.
  it.each<[string, number, string, Record<string, string>, unknown, boolean]>([
    ["a view from a temporary server", 200, JSON.stringify(view), { "x-tovik-temporary": "1" }, view, true],
    ["a code with status 500", 500, '"busy"', { "x-tovik-temporary": "1" }, "busy", true],
    ["an error page that is not JSON", 502, "<h1>Bad gateway</h1>", { "x-tovik-temporary": "1" }, SyntaxError, true],
    ["a header with another value", 200, "null", { "x-tovik-temporary": "yes" }, null, false],
    ["no header", 403, '"forbidden"', {}, "forbidden", false],
  ])("%s", async (_, status, body, headers, expected, temporary) => {
    const answer = await httpTransport(respond(status, body, headers) as unknown as typeof fetch)({ kind: "current" });
    expect(answer.temporary).toBe(temporary);
    if (typeof expected === "function") {
      expect(answer.ok).toBe(false);
      expect(!answer.ok && answer.failure).toBeInstanceOf(expected);
    } else if (status >= 300) expect(answer).toEqual({ ok: false, failure: expected, temporary });
    else expect(answer).toEqual({ ok: true, value: expected, temporary });
  });

  it("the session takes the flag from each answer and keeps it when nothing came back", async () => {
    const replies: (() => Promise<Response>)[] = [
      async () => new Response('"busy"', { status: 500, headers: { "x-tovik-temporary": "1" } }),
      () => Promise.reject(new TypeError("Failed to fetch")),
      async () => new Response("null", { status: 200 }),
    ];
    const session = new Session({
      desktop: false,
      transport: httpTransport((() => replies.shift()!()) as typeof fetch),
    });
    const seen: boolean[] = [];
    for (let i = 0; i < 3; i++) {
      await session.run({ kind: "current" });
      seen.push(session.temporary);
    }
    expect(seen).toEqual([true, true, false]);
  });

  // A request the network swallows, or a body that never ends: the wait is bounded.
  it.each<[string, (signal: AbortSignal) => Promise<Response>]>([
    ["no answer at all", () => new Promise(() => {})],
    [
      "headers, then a body that never ends",
      async (signal) =>
        new Response(
          new ReadableStream({ start: (c) => signal.addEventListener("abort", () => c.error(signal.reason)) }),
        ),
    ],
  ])("%s ends as a failure after the bound, and the page is usable again", async (_, answer) => {
    vi.useFakeTimers();
    try {
      const fetcher = (_input: unknown, init?: RequestInit) => {
        const signal = init!.signal!;
        return new Promise<Response>((resolve, reject) => {
          signal.addEventListener("abort", () => reject(signal.reason));
          answer(signal).then(resolve, reject);
        });
      };
      const session = new Session({ desktop: false, transport: httpTransport(fetcher as typeof fetch) });
      let done: boolean | undefined;
      void session.run({ kind: "create", name: "Lab" }).then((ok) => (done = ok));
      await vi.advanceTimersByTimeAsync(answerBound - 1);
      expect([done, session.busy]).toEqual([undefined, true]);
      await vi.advanceTimersByTimeAsync(1);
      expect([done, session.busy, session.error]).toEqual([false, false, "Workspace unavailable. Try again."]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("an answer in time leaves no timer behind", async () => {
    vi.useFakeTimers();
    try {
      const transport = httpTransport((async () => new Response("null")) as typeof fetch);
      expect(await transport({ kind: "current" })).toMatchObject({ ok: true, value: null });
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a 500 with busy keeps the view and shows its message", async () => {
    let calls = 0;
    const fetcher = async () =>
      new Response(calls++ === 0 ? JSON.stringify(view) : '"busy"', { status: calls === 1 ? 200 : 500 });
    const session = new Session({ desktop: false, transport: httpTransport(fetcher as typeof fetch) });
    await session.run({ kind: "current" });
    expect(await session.run({ kind: "login", username: "ada", password: "x" })).toBe(false);
    expect(session.view).toEqual(view);
    expect(session.error).toBe("Too many attempts. Please wait a minute.");
  });
});

describe("refresh policy", () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  function counting() {
    const kinds: string[] = [];
    const session = new Session({
      desktop: true,
      transport: settled(async (action) => {
        kinds.push(action.kind);
        return null;
      }),
    });
    return { kinds, session };
  }

  it("reads once at start, on focus, and every minute", async () => {
    vi.useFakeTimers();
    const { kinds, session } = counting();
    session.start();
    expect(kinds).toEqual(["current"]);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(kinds).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(kinds).toHaveLength(2);
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds).toHaveLength(3);
    session.stop();
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(kinds).toHaveLength(3);
  });

  it("skips the timed read while a form holds the focus or the page is hidden", async () => {
    vi.useFakeTimers();
    const { kinds, session } = counting();
    document.body.innerHTML = '<form><input id="typing"></form><button id="outside">x</button>';
    session.start();
    await vi.advanceTimersByTimeAsync(0);
    (document.getElementById("typing") as HTMLInputElement).focus();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(kinds).toHaveLength(1);
    (document.getElementById("outside") as HTMLButtonElement).focus();
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(kinds).toHaveLength(1);
    visibility.mockReturnValue("visible");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(kinds).toHaveLength(2);
    session.stop();
  });

  it("a focus while a sign-in is in flight sends nothing", async () => {
    const { calls, transport } = manual();
    const session = new Session({ desktop: true, transport });
    session.start();
    calls[0].resolve(null);
    await Promise.resolve();
    await Promise.resolve();
    const signIn = session.run({ kind: "login", username: "ada", password: "x" });
    window.dispatchEvent(new Event("focus"));
    expect(calls.map((c) => c.action.kind)).toEqual(["current", "login"]);
    calls[1].resolve(view);
    await signIn;
    session.stop();
  });
});
