// Semicircle gauges: segments laid one after another over the upper half of a ring, one unit of
// the ring's upper half per percent.
import type { JSX } from "preact";

export type Segment = { colour: string; percentage: number };

const radius = 100 / Math.PI; // full circumference 200, upper half 100
const centre = Math.ceil(1.3 * radius);
const width = Math.floor(radius / 2);

export type SegmentArc = { colour: string; dasharray: string; dashoffset: string };

// The dash pattern of each drawn segment; empty and non-finite segments are dropped.
export function segmentArcs(segments: readonly Segment[]): SegmentArc[] {
  const arcs: SegmentArc[] = [];
  let start = 0;
  for (const { colour, percentage } of segments) {
    if (percentage === 0 || !Number.isFinite(percentage)) continue;
    arcs.push({
      colour,
      dasharray: `${percentage} ${200 - percentage}`,
      dashoffset: `${100 - start}`,
    });
    start += percentage;
  }
  return arcs;
}

export function chart(attributes: JSX.SVGAttributes<SVGSVGElement>, segments: readonly Segment[]) {
  const circle = { cx: centre, cy: centre, r: radius };
  return (
    <svg {...attributes} viewBox={`0 0 ${2 * centre} ${centre}`}>
      <circle {...circle} fill="#fff" />
      <circle {...circle} fill="transparent" stroke="#e9ecef" stroke-width={width} />
      {segmentArcs(segments).map((arc) => (
        <circle
          class="donut-segment"
          {...circle}
          fill="transparent"
          stroke={arc.colour}
          stroke-width={width}
          stroke-dasharray={arc.dasharray}
          stroke-dashoffset={arc.dashoffset}
        />
      ))}
    </svg>
  );
}
