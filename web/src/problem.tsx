import type { ComponentChildren } from "preact";
import { CircleAlert } from "lucide-preact";

/**
 * An error text: the alert icon and the text in ink at a heavier weight, so it
 * does not read like the grey helper text around it.
 */
export function Problem({ children, alert = false }: { children: ComponentChildren; alert?: boolean }) {
  return (
    <p class="problem" role={alert ? "alert" : undefined}>
      <CircleAlert />
      <span>{children}</span>
    </p>
  );
}
