export type StatTone = "accent" | "plain" | "ok";

interface StatCardProps {
  value: number | string;
  label: string;
  tone?: StatTone;
}

export function StatCard({ value, label, tone = "accent" }: StatCardProps) {
  const numClass =
    "statcard__num" + (tone === "accent" ? " statcard__num--accent" : tone === "ok" ? " statcard__num--ok" : "");
  return (
    <div className={"statcard" + (tone === "ok" ? " statcard--ok" : "")}>
      <div className={numClass}>{value}</div>
      <div className="statcard__label">{label}</div>
    </div>
  );
}
