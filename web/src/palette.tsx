import { useImperativeHandle, useRef, useState } from "preact/hooks";
import type { Ref } from "preact";
import { Search, X } from "lucide-preact";
import { PageLink } from "./nav";
import { matches, type Page } from "./pages";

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

/** The search palette: a modal dialog that finds pages by name. */
export function Palette({ current, handle, onNavigate }: PaletteProps) {
  const [query, setQuery] = useState("");
  const dialog = useRef<HTMLDialogElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useImperativeHandle(handle, () => ({
    open() {
      setQuery("");
      if (input.current) input.current.value = "";
      if (dialog.current && !dialog.current.open) dialog.current.showModal();
      input.current?.focus();
    },
    close() {
      dialog.current?.close();
    },
  }));

  const found = matches(query);
  return (
    <dialog class="palette" aria-label="Explore workspace" ref={dialog}>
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
            dialog.current?.close();
          }}
        />
        <button type="button" aria-label="Close search" onClick={() => dialog.current?.close()}>
          <X />
        </button>
      </div>
      {found.length > 0 ? (
        <ul>
          {found.map((match) => (
            <li key={match.id}>
              <PageLink page={match} current={current} onNavigate={onNavigate} />
            </li>
          ))}
        </ul>
      ) : (
        <p>No matching pages</p>
      )}
    </dialog>
  );
}
