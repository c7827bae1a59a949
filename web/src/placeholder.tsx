import { ArrowLeft } from "lucide-preact";
import type { Page } from "./pages";

/** What a page without content shows. */
export function Placeholder({ page }: { page: Page }) {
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
