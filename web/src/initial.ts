/** First character of the display name in upper case; "T" when nobody is signed in. */
export function initial(name: string | undefined): string {
  const first = name ? Array.from(name)[0] : undefined;
  return first ? first.toUpperCase() : "T";
}
