import { useEffect, useImperativeHandle, useRef, useState } from "preact/hooks";
import type { Ref } from "preact";
import { Search, X } from "lucide-preact";
import { PageLink } from "./nav";
import { matches, type Page } from "./pages";
import { useOpener } from "./opener";

export interface PaletteHandle {
  /** Shows the palette with an empty query and the input focused. */
  open(): void;
  close(): void;
}

interface PaletteProps {
  current: Page;
  handle: Ref<PaletteHandle>;
  onNavigate: () => void;
}

const list = "palette-matches";
const optionId = (page: Page) => `palette-${page.id}`;

/**
 * The search palette: a modal dialog that finds pages by name. One match is
 * marked, the first until Up or Down moves the mark; Enter opens the marked one.
 */
export function Palette({ current, handle, onNavigate }: PaletteProps) {
  const [query, setQuery] = useState("");
  const [mark, setMark] = useState(0);
  const dialog = useRef<HTMLDialogElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const opener = useOpener();

  useImperativeHandle(handle, () => ({
    open() {
      setQuery("");
      setMark(0);
      if (input.current) input.current.value = "";
      if (dialog.current && !dialog.current.open) {
        opener.remember();
        dialog.current.showModal();
      }
      input.current?.focus();
    },
    close() {
      opener.toPage();
      dialog.current?.close();
    },
  }));

  const found = matches(query);
  const marked = found.length > 0 ? found[Math.min(mark, found.length - 1)] : undefined;

  useEffect(() => {
    if (marked) document.getElementById(optionId(marked))?.scrollIntoView({ block: "nearest" });
  }, [marked]);

  const onKeyDown = (event: KeyboardEvent) => {
    const count = found.length;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (count === 0) return;
      const step = event.key === "ArrowDown" ? 1 : count - 1;
      setMark((Math.min(mark, count - 1) + step) % count);
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (!marked) return;
      opener.toPage();
      location.hash = marked.id;
      dialog.current?.close();
    }
  };

  return (
    <dialog class="palette" aria-label="Explore workspace" ref={dialog} onClose={() => opener.giveBack(dialog.current)}>
      <div>
        <Search />
        <input
          ref={input}
          type="text"
          role="combobox"
          aria-label="Find a page"
          aria-expanded="true"
          aria-controls={list}
          aria-autocomplete="list"
          aria-activedescendant={marked ? optionId(marked) : undefined}
          placeholder="Find a page…"
          value={query}
          onInput={(event) => {
            setQuery(event.currentTarget.value);
            setMark(0);
          }}
          onKeyDown={onKeyDown}
        />
        <button type="button" aria-label="Close search" onClick={() => dialog.current?.close()}>
          <X />
        </button>
      </div>
      {found.length > 0 ? (
        <ul id={list}>
          {found.map((match) => (
            <li key={match.id}>
              <PageLink
                page={match}
                current={current}
                onNavigate={onNavigate}
                id={optionId(match)}
                marked={match === marked}
              />
            </li>
          ))}
        </ul>
      ) : (
        <p id={list}>No matching pages</p>
      )}
    </dialog>
  );
}
