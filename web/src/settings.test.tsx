import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import type { Action, View } from "./model";
import { useSession } from "./use-session";
import { Session, settled } from "./session";
import { SettingsPage } from "./settings";
import { settleEffectsAtTheEnd } from "./test-support";

settleEffectsAtTheEnd();

// The frame redraws its pages on every session change; so does this stand-in.
function Harness({ session }: { session: Session }) {
  useSession(session);
  return <SettingsPage session={session} />;
}

const owner: View = {
  username: "ada",
  name: "Ada",
  active: "w1",
  workspaces: [
    { id: "w1", name: "Home", role: "owner" },
    { id: "w2", name: "Lab", role: "member" },
  ],
  shortcuts: ["files", "documents", "inbox", "calendar"],
  activity: [],
};

let root: HTMLElement;
let sent: Action[];
let answer: (action: Action) => Promise<unknown>;
let pending: (() => void) | null;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  sent = [];
  pending = null;
  answer = async () => owner;
});

afterEach(() => {
  render(null, root);
  root.remove();
  location.hash = "";
});

async function mount(view: View | null) {
  const session = new Session({
    desktop: false,
    transport: settled((action) => {
      if (action.kind === "current") return Promise.resolve(view);
      sent.push(action);
      return answer(action);
    }),
  });
  await session.run({ kind: "current" });
  await act(() => render(<Harness session={session} />, root));
  return session;
}

const $ = <T extends Element = HTMLElement>(selector: string) => root.querySelector<T>(selector)!;
const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

async function submit(form: HTMLFormElement) {
  await act(async () => {
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  await act(async () => {});
}

async function click(element: HTMLElement) {
  await act(async () => element.click());
  await act(async () => {});
}

function saved(): string[] {
  return [...root.querySelectorAll('[aria-label="Saved"]')].map((mark) => mark.closest("button")!.textContent!.trim());
}

describe("signed-out form", () => {
  it("sends register with every member as typed, in order, and moves to Overview", async () => {
    await mount(null);
    await click(button("Create account"));
    expect($("h2").textContent).toBe("Create account");
    type($('input[name="name"]'), "  Ada ");
    type($('input[name="workspace"]'), "Home");
    type($('input[name="username"]'), "Ada.L");
    type($('input[name="password"]'), "a password of some length");
    await submit($("form"));
    expect(JSON.stringify(sent)).toBe(
      '[{"kind":"register","username":"Ada.L","password":"a password of some length","name":"  Ada ","workspace":"Home"}]',
    );
    expect(location.hash).toBe("#overview");
  });

  it("switching modes empties the fields and changes the password hint", async () => {
    await mount(null);
    type($('input[name="username"]'), "ada");
    expect($('input[name="password"]').getAttribute("autocomplete")).toBe("current-password");
    await click(button("Create account"));
    expect($<HTMLInputElement>('input[name="username"]').value).toBe("");
    expect($('input[name="password"]').getAttribute("autocomplete")).toBe("new-password");
    await click(button("Use existing account"));
    expect(root.querySelector('input[name="workspace"]')).toBeNull();
    expect($("h2").textContent).toBe("Sign in");
  });

  it("a failed sign-in stays on the page with what was typed", async () => {
    answer = () => Promise.reject("credentials");
    const session = await mount(null);
    type($('input[name="username"]'), "ada");
    type($('input[name="password"]'), "not the right password");
    await submit($("form"));
    expect(sent).toEqual([{ kind: "login", username: "ada", password: "not the right password" }]);
    expect(session.error).toBe("Incorrect username or password.");
    expect($<HTMLInputElement>('input[name="username"]').value).toBe("ada");
    expect(location.hash).not.toBe("#overview");
  });

  it.each([
    [false, "Use an account on this TOVIK server. Provider accounts are separate."],
    [true, "Temporary server. Accounts and workspaces disappear when it stops. Provider accounts are separate."],
  ])("temporary %s reads %s", async (temporary, text) => {
    const session = await mount(null);
    await act(() => {
      session.temporary = temporary;
      render(<Harness session={session} />, root);
    });
    expect($("p").textContent).toBe(text);
  });
});

// What the core takes (usernames of 3 to 40, passwords of at least 15
// characters): a field that holds more lets the user type what is then
// refused, one that holds less refuses what the core would take.
const limits: Record<string, { min?: number; max?: number }> = {
  username: { min: 3, max: 40 },
  password: { min: 15 },
};

function fieldLimits() {
  return [...root.querySelectorAll<HTMLInputElement>("input[type=text], input[type=password]")]
    .filter((input) => input.name in limits)
    .map((input) => {
      const { min, max } = limits[input.name];
      return {
        name: input.name,
        min: min === undefined ? undefined : input.minLength,
        max: max === undefined ? undefined : input.maxLength,
      };
    });
}

const nameFields = () => [...root.querySelectorAll<HTMLInputElement>('input[name="name"], input[name="workspace"]')];

/** Whether Chromium takes the value: lengths in UTF-16 code units, the pattern anchored in its Unicode mode. */
function takes(input: HTMLInputElement, value: string): boolean {
  if (input.maxLength >= 0 && value.length > input.maxLength) return false;
  if (value.length < input.minLength) return false;
  return !input.pattern || new RegExp(`^(?:${input.pattern})$`, "v").test(value);
}

// The core counts a name's code points once White_Space is trimmed: 1 to 60.
const names: [string, string, boolean][] = [
  ["60 ASCII letters", "a".repeat(60), true],
  ["61 ASCII letters", "a".repeat(61), false],
  ["60 accented letters", "é".repeat(60), true],
  ["61 accented letters", "é".repeat(61), false],
  ["60 CJK characters", "漢".repeat(60), true],
  ["61 CJK characters", "漢".repeat(61), false],
  ["60 emoji outside the BMP", "😀".repeat(60), true],
  ["61 emoji outside the BMP", "😀".repeat(61), false],
  ["a combining mark as the 60th code point", `${"a".repeat(58)}e\u0301`, true],
  ["a combining mark as the 61st code point", `${"a".repeat(59)}e\u0301`, false],
  ["12 families of five code points", "👩‍👩‍👧".repeat(12), true],
  ["12 families and a letter", `${"👩‍👩‍👧".repeat(12)}a`, false],
  ["60 letters with spaces around", ` \u00a0${"a".repeat(60)}\u3000 `, true],
  ["spaces inside count", `a${" ".repeat(58)}a`, true],
  ["61 with spaces inside", `a${" ".repeat(59)}a`, false],
  ["only spaces", "  \u2003 ", false],
  ["a leading space", " Ada", true],
  // Controls (C0, DEL, C1) are refused inside; those that are White_Space are trimmed around.
  ["a tab inside", "Home\tLab", false],
  ["tabs around", "\tHome\t", true],
  ["a NUL inside", "Ho\u0000me", false],
  ["DEL inside", "Ho\u007fme", false],
  ["a C1 control inside", "Ho\u009bme", false],
  ["a C1 next line inside", "Ho\u0085me", false],
  ["a C1 next line around", "\u0085Home", true],
  ["a control at the end", "Home\u0001", false],
  ["only a control", "\u001f", false],
];

// The core counts a password's code points (at least 15) and its UTF-8 bytes (at most 512).
const passwords: [string, string, boolean][] = [
  ["15 ASCII characters", "p".repeat(15), true],
  ["14 ASCII characters", "p".repeat(14), false],
  ["15 accented letters", "é".repeat(15), true],
  ["14 emoji outside the BMP", "🦊".repeat(14), false],
  ["15 emoji outside the BMP", "🦊".repeat(15), true],
  ["128 emoji, 512 bytes", "🦊".repeat(128), true],
  ["128 ASCII characters", "p".repeat(128), true],
  ["129 ASCII characters", "p".repeat(129), false],
];

describe("field limits", () => {
  it("the sign-up form's fields hold what the core takes", async () => {
    await mount(null);
    await click(button("Create account"));
    expect(fieldLimits().map((f) => f.name)).toEqual(["username", "password"]);
    for (const field of fieldLimits()) expect({ name: field.name, ...limits[field.name] }).toEqual(field);
    expect(nameFields().map((input) => input.name)).toEqual(["name", "workspace"]);
  });

  it.each(names)("a name field judges %s as the core does", async (_, value, taken) => {
    await mount(null);
    await click(button("Create account"));
    const signedOut = nameFields();
    render(null, root);
    await mount(owner);
    const signedIn = nameFields();
    expect(signedIn).toHaveLength(3);
    for (const input of [...signedOut, ...signedIn])
      expect([input.name, takes(input, value)]).toEqual([input.name, taken]);
  });

  it.each(passwords)("a password field judges %s as the core does", async (_, value, taken) => {
    await mount(null);
    const signIn = $<HTMLInputElement>('input[name="password"]');
    await click(button("Create account"));
    const signUp = $<HTMLInputElement>('input[name="password"]');
    expect(signUp).not.toBe(signIn);
    for (const input of [signIn, signUp]) expect(takes(input, value)).toBe(taken);
  });
});

describe("signed-in forms", () => {
  it("a member sees neither the workspace name form nor quick access", async () => {
    await mount({ ...owner, active: "w2" });
    expect(root.querySelector('input[name="name"][value]')).not.toBeNull();
    const titles = [...root.querySelectorAll("label")].map((l) => l.childNodes[0].textContent);
    expect(titles).toEqual(["Display name", "Active workspace", "New workspace"]);
    expect([...root.querySelectorAll("h2")].map((h) => h.textContent)).toEqual(["Account", "Workspaces"]);
  });

  it("the Saved check follows the last successful form", async () => {
    const session = await mount(owner);
    answer = async (action) =>
      action.kind === "create"
        ? { ...owner, active: "w3", workspaces: [...owner.workspaces, { id: "w3", name: "New", role: "owner" }] }
        : action.kind === "rename"
          ? { ...owner, active: "w3", workspaces: [...owner.workspaces, { id: "w3", name: "Newer", role: "owner" }] }
          : owner;
    const forms = () => [...root.querySelectorAll("form")];
    const create = forms()[2];
    type(create.querySelector("input")!, "New");
    await submit(create);
    expect(sent.at(-1)).toEqual({ kind: "create", name: "New" });
    expect(saved()).toEqual(["Create workspace"]);
    expect(forms()[2].querySelector("input")!.value).toBe("");
    expect(forms()[1].querySelector("input")!.value).toBe("New");

    type(forms()[1].querySelector("input")!, "Newer");
    await submit(forms()[1]);
    expect(sent.at(-1)).toEqual({ kind: "rename", id: "w3", name: "Newer" });
    expect(saved()).toEqual(["Save workspace name"]);

    // A failure clears the check and sets no new one.
    answer = () => Promise.reject("forbidden");
    await submit(forms()[0]);
    expect(saved()).toEqual([]);
    expect(session.error).toBe("Access denied. Refresh your workspace.");
  });

  it("refuses zero or five shortcuts without sending, and saves one to four in catalog order", async () => {
    await mount({ ...owner, shortcuts: ["calendar", "gone", "files"] });
    let form = root.querySelectorAll("form")[3];
    const box = (id: string) => form.querySelector<HTMLInputElement>(`input[value="${id}"]`)!;
    expect([...form.querySelectorAll<HTMLInputElement>("input:checked")].map((b) => b.value)).toEqual([
      "files",
      "calendar",
    ]);
    expect(form.querySelectorAll("input")).toHaveLength(9);

    for (const id of ["finance", "apps", "inbox"]) box(id).checked = true;
    await submit(form);
    expect(form.querySelector('[role="alert"]')?.textContent).toBe("Select one to four pages.");
    expect(sent).toEqual([]);

    box("inbox").checked = false;
    await act(async () => {
      form.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(form.querySelector('[role="alert"]')).toBeNull();
    await submit(form);
    expect(sent).toEqual([{ kind: "shortcuts", id: "w1", pages: ["apps", "files", "calendar", "finance"] }]);
    expect(saved()).toEqual(["Save shortcuts"]);

    // The form is drawn afresh from the new view.
    form = root.querySelectorAll("form")[3];
    expect([...form.querySelectorAll<HTMLInputElement>("input:checked")].map((b) => b.value)).toEqual(owner.shortcuts);
    for (const b of form.querySelectorAll<HTMLInputElement>("input")) b.checked = false;
    await submit(form);
    expect(form.querySelector('[role="alert"]')).not.toBeNull();
    expect(sent).toHaveLength(1);
  });

  it("while busy every submit button, the selector and sign-out are disabled", async () => {
    const session = await mount(owner);
    answer = () => new Promise((resolve) => (pending = () => resolve(owner)));
    const select = $<HTMLSelectElement>("select");
    await act(async () => {
      select.value = "w2";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(sent).toEqual([{ kind: "switch", id: "w2" }]);
    expect(session.busy).toBe(true);
    const disabled = [...root.querySelectorAll<HTMLButtonElement | HTMLSelectElement>("button, select")].filter(
      (control) => control.disabled,
    );
    expect(disabled).toHaveLength(root.querySelectorAll("button").length + 1);
    // A second press while the first is in flight sends nothing.
    await act(async () => {
      select.value = "w2";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(sent).toHaveLength(1);
    await act(async () => {
      pending!();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(root.querySelectorAll("button:disabled, select:disabled")).toHaveLength(0);
  });

  // The browser sends no form whose button is disabled: Enter in a field
  // would do nothing while a read runs, unless the page sends the form itself.
  it.each<[string, View | null, (form: HTMLFormElement) => HTMLInputElement, Action]>([
    [
      "a sign-in",
      null,
      (form) => {
        type(form.querySelector('input[name="username"]')!, "ada");
        type(form.querySelector('input[name="password"]')!, "x".repeat(15));
        return form.querySelector('input[name="password"]')!;
      },
      { kind: "login", username: "ada", password: "x".repeat(15) },
    ],
    [
      "a new workspace",
      owner,
      () => {
        const input = root.querySelectorAll("form")[2].querySelector("input")!;
        type(input, "Lab");
        return input;
      },
      { kind: "create", name: "Lab" },
    ],
    [
      "a quick-access choice",
      owner,
      () => {
        const box = root.querySelector<HTMLInputElement>('input[value="files"]')!;
        box.checked = false;
        return root.querySelector<HTMLInputElement>('input[value="projects"]')!;
      },
      { kind: "shortcuts", id: "w1", pages: ["documents", "inbox", "calendar"] },
    ],
  ])("Enter in a field while a read runs sends %s after it", async (_, view, fill, action) => {
    let release = () => {};
    let reads = 0;
    const session = new Session({
      desktop: false,
      transport: settled((action) => {
        if (action.kind !== "current") return (sent.push(action), Promise.resolve(owner));
        return reads++ === 0 ? Promise.resolve(view) : new Promise((resolve) => (release = () => resolve(view)));
      }),
    });
    await session.run({ kind: "current" });
    await act(() => render(<Harness session={session} />, root));
    const read = session.run({ kind: "current" });
    await act(async () => {});
    const field = fill(root.querySelector("form")!);
    const submitButton = field.form!.querySelector<HTMLButtonElement>("button[type=submit]")!;
    expect(submitButton.disabled).toBe(true);
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    await act(async () => void field.dispatchEvent(enter));
    expect(sent).toEqual([]);
    await act(async () => {
      release();
      await read;
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(sent).toEqual([action]);
  });

  it("signing out shows the sign-in form", async () => {
    answer = async () => null;
    await mount(owner);
    expect($("p").textContent).toBe("@ada · Server account");
    await click(button("Sign out"));
    expect(sent).toEqual([{ kind: "logout" }]);
    expect($("h2").textContent).toBe("Sign in");
  });
});
