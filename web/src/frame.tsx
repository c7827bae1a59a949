import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ArrowLeft, ChevronRight, Menu, Moon, PanelLeft, Search, Sun, X } from "lucide-preact";
import mark from "../mark.svg";
import { initial, useSession } from "./hooks";
import { Overview } from "./overview";
import { catalog, lookup, matches, type Page } from "./pages";
import type { Session } from "./session";
import { SettingsPage } from "./settings";
import { applyTheme, initialTheme, type Theme } from "./theme";

interface LinkProps {
  page: Page;
  current: Page;
  onNavigate: () => void;
}

function PageLink({ page, current, onNavigate }: LinkProps) {
  const Icon = page.icon;
  return (
    <a href={`#${page.id}`} aria-current={page === current ? "page" : undefined} onClick={onNavigate}>
      <Icon />
      {page.name}
    </a>
  );
}

interface NavProps {
  session: Session;
  current: Page;
  onNavigate: () => void;
  onIdentity: () => void;
  onSearch: () => void;
}

function Nav({ session, current, onNavigate, onIdentity, onSearch }: NavProps) {
  const view = session.view;
  const active = session.active;
  const groups = ["Workspace", "Work"] as const;
  return (
    <nav>
      <div class="brand">
        <img src={mark} alt="" width={32} height={32} />
        TOVIK
      </div>
      <button type="button" class="search" onClick={onSearch}>
        <Search />
        Search
        <kbd>Ctrl K</kbd>
      </button>
      {groups.map((group) => (
        <div class="navgroup" key={group}>
          <h2>{group}</h2>
          {catalog
            .filter((page) => page.group === group)
            .map((page) => (
              <PageLink key={page.id} page={page} current={current} onNavigate={onNavigate} />
            ))}
        </div>
      ))}
      <PageLink page={catalog[catalog.length - 1]} current={current} onNavigate={onNavigate} />
      <a class="identity" href="#settings" onClick={onIdentity}>
        <span aria-hidden="true">{initial(view?.name)}</span>
        <span>
          <strong>{view ? view.name : "Sign in"}</strong>
          <small>{active ? active.name : "Manage workspace"}</small>
        </span>
      </a>
    </nav>
  );
}

function Placeholder({ page }: { page: Page }) {
  const Icon = page.icon;
  return (
    <section class="placeholder">
      <Icon />
      <h2>Coming soon</h2>
      <h1>{page.name}</h1>
      <p>{page.description}</p>
      <a href="#overview">
        <ArrowLeft />
        Back to overview
      </a>
    </section>
  );
}

function Appearance({ theme, setTheme }: { theme: Theme; setTheme: (theme: Theme) => void }) {
  return (
    <section class="settings">
      <h2>Appearance</h2>
      <p>Choose a theme for this device.</p>
      <div class="commands">
        <button type="button" aria-pressed={theme === "light"} onClick={() => setTheme("light")}>
          <Sun />
          light
        </button>
        <button type="button" aria-pressed={theme === "dark"} onClick={() => setTheme("dark")}>
          <Moon />
          dark
        </button>
      </div>
    </section>
  );
}

export function App({ session }: { session: Session }) {
  useSession(session);
  const [page, setPage] = useState<Page>(() => lookup(location.hash));
  const [theme, setTheme] = useState<Theme>(initialTheme);
  const [themeFailed, setThemeFailed] = useState(false);
  const [sidebarHidden, setSidebarHidden] = useState(false);
  const [query, setQuery] = useState("");
  const palette = useRef<HTMLDialogElement>(null);
  const drawer = useRef<HTMLDialogElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const follow = () => {
      setPage(lookup(location.hash));
      window.scrollTo(0, 0);
    };
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);

  useEffect(() => {
    document.title = `${page.name} · TOVIK`;
  }, [page]);

  useLayoutEffect(() => {
    setThemeFailed(!applyTheme(theme));
  }, [theme]);

  // Layout effect: the first read goes out with the first draw, not a frame later.
  // useSession, called first, is already listening by then.
  useLayoutEffect(() => {
    session.start();
    return () => session.stop();
  }, [session]);

  const closeDrawer = useCallback(() => drawer.current?.close(), []);
  const closeBoth = useCallback(() => {
    drawer.current?.close();
    palette.current?.close();
  }, []);
  const openPalette = useCallback(() => {
    drawer.current?.close();
    setQuery("");
    if (input.current) input.current.value = "";
    const dialog = palette.current;
    if (dialog && !dialog.open) dialog.showModal();
    input.current?.focus();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        openPalette();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [openPalette]);

  const view = session.view;
  const active = session.active;
  const found = matches(query);
  const nav = { session, current: page, onNavigate: closeBoth, onIdentity: closeDrawer, onSearch: openPalette };
  const other = theme === "dark" ? "light" : "dark";

  let content;
  if (page.id === "overview") content = <Overview session={session} onExplore={openPalette} />;
  else if (page.id === "settings")
    content = (
      <>
        <h1>Settings</h1>
        <SettingsPage session={session} />
        <Appearance theme={theme} setTheme={setTheme} />
      </>
    );
  else content = <Placeholder page={page} />;

  return (
    <>
      {!sidebarHidden && (
        <aside>
          <Nav {...nav} />
        </aside>
      )}
      <div class="workspace">
        <header>
          <button
            type="button"
            class="toggle"
            aria-label="Toggle sidebar"
            aria-expanded={!sidebarHidden}
            onClick={() => setSidebarHidden(!sidebarHidden)}
          >
            <PanelLeft />
          </button>
          <button type="button" class="mobile" aria-label="Open menu" onClick={() => drawer.current?.showModal()}>
            <Menu />
          </button>
          <div class="crumb">
            <span>{active ? active.name : "Workspace"}</span>
            <ChevronRight />
            <span>{page.name}</span>
          </div>
          <button type="button" aria-label={`Switch to ${other} theme`} onClick={() => setTheme(other)}>
            {theme === "dark" ? <Sun /> : <Moon />}
          </button>
          <a class="avatar" href="#settings" aria-label="Workspace settings">
            {initial(view?.name)}
          </a>
        </header>
        {themeFailed && <p role="alert">Theme changes cannot be saved on this device.</p>}
        <main>
          {session.error && (
            <section class="notice" role="alert">
              <p>{session.error}</p>
              <button type="button" onClick={() => void session.run({ kind: "current" })}>
                Refresh
              </button>
            </section>
          )}
          {content}
        </main>
      </div>
      <dialog class="drawer" aria-label="Navigation" ref={drawer}>
        <Nav {...nav} />
        <button type="button" class="close" aria-label="Close menu" onClick={closeDrawer}>
          <X />
        </button>
      </dialog>
      <dialog class="palette" aria-label="Explore workspace" ref={palette}>
        <div>
          <Search />
          <input
            ref={input}
            type="text"
            aria-label="Find a page"
            placeholder="Find a page…"
            value={query}
            onInput={(event) => setQuery(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key !== "Enter") return;
              event.preventDefault();
              const first = matches(event.currentTarget.value)[0];
              if (!first) return;
              location.hash = first.id;
              palette.current?.close();
            }}
          />
          <button type="button" aria-label="Close search" onClick={() => palette.current?.close()}>
            <X />
          </button>
        </div>
        {found.length > 0 ? (
          <ul>
            {found.map((match) => (
              <li key={match.id}>
                <PageLink page={match} current={page} onNavigate={closeBoth} />
              </li>
            ))}
          </ul>
        ) : (
          <p>No matching pages</p>
        )}
      </dialog>
    </>
  );
}
