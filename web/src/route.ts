import { useEffect, useState } from "preact/hooks";
import { lookup, type Page } from "./pages";

/** The page the location hash names; follows every change and keeps the title. */
export function useRoute(): Page {
  const [page, setPage] = useState<Page>(() => lookup(location.hash));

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

  return page;
}
