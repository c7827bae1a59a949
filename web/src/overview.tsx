import { useEffect, useState } from "preact/hooks";
import {
  Activity,
  ArrowRight,
  ArrowUpRight,
  Blocks,
  CalendarClock,
  CalendarDays,
  SlidersHorizontal,
} from "lucide-preact";
import { defaultShortcuts, lookup } from "./pages";
import type { Session } from "./session";
import { eventTime, fullDate, week } from "./time";

// Two families of curves, computed once at full precision.
const landscape = (() => {
  let d = "";
  for (let i = 0; i < 38; i++) {
    const p = i / 37;
    d += `M0 ${175 + 100 * p}C140 ${188 - 180 * p} 190 ${12 + 240 * p} 338 ${96 + 104 * p}S530 ${-40 + 100 * p} 700 ${28 + 38 * p}`;
  }
  for (let j = 0; j < 30; j++) {
    d += `M110 ${215 + j}Q290 ${68 + 4 * j} 454 ${148 + 3.2 * j}T710 ${68 + 6 * j}`;
  }
  return d;
})();

function Landscape() {
  return (
    <svg
      class="landscape"
      viewBox="0 0 680 200"
      preserveAspectRatio="none"
      aria-hidden="true"
      fill="none"
      stroke="currentColor"
      stroke-width="0.68"
    >
      <path d={landscape} />
    </svg>
  );
}

function isoDate(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function isoTime(timestamp: number): string | undefined {
  const date = new Date(timestamp * 1000);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

export function Overview({ session, onExplore }: { session: Session; onExplore: () => void }) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 30_000);
    return () => clearInterval(timer);
  }, []);

  const view = session.view;
  const active = session.active;
  const shortcuts = view ? view.shortcuts : defaultShortcuts;

  return (
    <>
      <div class="title">
        <h1>Overview</h1>
        <time dateTime={isoDate(now)}>
          <CalendarDays />
          {fullDate(now)}
        </time>
      </div>
      <section class="hero">
        <Landscape />
        <div class="relative">
          <h2>{active ? active.name : "The Connected Workspace"}</h2>
          <p>{view ? `Welcome back, ${view.name}.` : "Your tools, files and conversations in one place."}</p>
          {view ? (
            <button type="button" onClick={onExplore}>
              Explore workspace
              <ArrowRight />
            </button>
          ) : (
            <a class="primary" href="#settings">
              Get started
              <ArrowRight />
            </a>
          )}
        </div>
      </section>
      <div class="title quick">
        <h2>Quick access</h2>
        <a href="#settings">
          <SlidersHorizontal />
          {view ? "Customize" : "Settings"}
        </a>
      </div>
      <div class="metrics">
        {shortcuts.map((id, index) => {
          const page = lookup(`#${id}`);
          const Icon = page.icon;
          return (
            <a key={index} href={`#${id}`}>
              <Icon />
              <span>{page.name}</span>
              <ArrowUpRight />
            </a>
          );
        })}
      </div>
      <div class="panels">
        <section>
          <a href="#calendar">
            <CalendarDays />
            Schedule
            <ArrowUpRight />
          </a>
          <ol class="week">
            {week(now).map((day) => (
              <li key={day.day} aria-current={day.today ? "date" : undefined}>
                {day.weekday}
                <strong>{day.day}</strong>
              </li>
            ))}
          </ol>
          <div class="empty">
            <CalendarClock />
            <p>No calendar connected</p>
          </div>
        </section>
        <section class="activity">
          <h2>
            <Activity />
            Recent activity
          </h2>
          {view ? (
            view.activity.length > 0 && (
              <ul>
                {view.activity.map((entry, index) => (
                  <li class="event" key={index}>
                    <span>{entry.event}</span>
                    <time dateTime={isoTime(entry.timestamp)}>{eventTime(entry.timestamp)}</time>
                  </li>
                ))}
              </ul>
            )
          ) : (
            <div class="empty">
              <Activity />
              <p>Sign in to see workspace activity</p>
            </div>
          )}
        </section>
      </div>
      <section class="status">
        <a href="#apps">
          <Blocks />
          Connected Apps
          <ArrowUpRight />
        </a>
        <p>No connections · Sync unavailable</p>
      </section>
    </>
  );
}
