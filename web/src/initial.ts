const letters = new Intl.Segmenter("en", { granularity: "grapheme" });

/**
 * First character of the display name in upper case; "T" when nobody is
 * signed in. A character as a person reads it: an accent typed as a combining
 * mark, or an emoji of several code points, stays with its letter.
 */
export function initial(name: string | undefined): string {
  const first = name ? letters.segment(name)[Symbol.iterator]().next().value?.segment : undefined;
  return first ? first.toUpperCase() : "T";
}
