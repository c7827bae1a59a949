import { Search } from "lucide-preact";
import { initial } from "./initial";
import { catalog, type Page } from "./pages";
import type { Session } from "./session";

interface LinkProps {
  page: Page;
  current: Page;
  onNavigate: () => void;
  id?: string;
  marked?: boolean;
}

/** A link to one page, marked while it is the current one. */
export function PageLink({ page, current, onNavigate, id, marked }: LinkProps) {
  const Icon = page.icon;
  return (
    <a
      id={id}
      class={marked ? "marked" : undefined}
      href={`#${page.id}`}
      aria-current={page === current ? "page" : undefined}
      onClick={onNavigate}
    >
      <Icon />
      {page.name}
    </a>
  );
}

export interface NavProps {
  session: Session;
  current: Page;
  onNavigate: () => void;
  onIdentity: () => void;
  onSearch: () => void;
}

const groups = ["Workspace", "Work"] as const;

/** The brand's mark, as web/mark.svg draws it. Inline, not an image: an SVG image
 * is a document of its own, with its own parser, in the web view's memory. */
function Mark() {
  return (
    <svg class="mark" width="32" height="32" viewBox="0 0 64 64" aria-hidden="true">
      <rect width="64" height="64" rx="14" fill="#171717" />
      <path d="M18 20h28M32 20v25" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round" />
      <circle cx="45.5" cy="44" r="4.5" fill="#fff" />
    </svg>
  );
}

/** The navigation panel, drawn in the sidebar and in the drawer. */
export function Nav({ session, current, onNavigate, onIdentity, onSearch }: NavProps) {
  const view = session.view;
  const active = session.active;
  return (
    <nav>
      <div class="brand">
        <Mark />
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
          {/* Each name in its own direction: the ellipsis cuts its end. */}
          <strong dir="auto">{view ? view.name : "Sign in"}</strong>
          <small dir="auto">{active ? active.name : "Manage workspace"}</small>
        </span>
      </a>
    </nav>
  );
}
