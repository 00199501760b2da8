import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as B from "../../../gui/src/bsutil";
import { chart, segmentArcs } from "../../../gui/src/charting";

const nb = "\u00a0";

test("numbers, percentages and bytes are written as the console shows them", () => {
  const cases: [string, string][] = [
    [B.number(0), "0"],
    [B.number(999), "999"],
    [B.number(1234567), "1 234 567"],
    [B.number(-1234), "-1 234"],
    [B.percentage(12.3456), `12.35${nb}%`],
    [B.percentage(0), `0.00${nb}%`],
    [B.percentage(100), `100.00${nb}%`],
    [B.percentage(12345.678), `12 345.68${nb}%`],
    [B.percentage(-3.5), `-3.50${nb}%`],
    [B.bytes(0), "0 B"],
    [B.bytes(1023), "1023 B"],
    [B.bytes(1024), "1.00 KiB"],
    [B.bytes(1536), "1.50 KiB"],
    [B.bytes(1024 * 1024 - 1), "1024.00 KiB"],
    [B.bytes(5 * 1024 ** 2), "5.00 MiB"],
    [B.bytes(3.25 * 1024 ** 3), "3.25 GiB"],
    [B.bytes(2 * 1024 ** 4), "2.00 TiB"],
    [B.bytes(2048 * 1024 ** 4), "2048.00 TiB"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("a short device ID is its first two groups with a non-breaking hyphen", () => {
  const id = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";
  assert.equal(id.length, 63);
  assert.equal(B.shortDeviceID(id), "MFZWI3D\u2011BONSGYC");
  assert.equal(B.shortDeviceID("SHORT"), "SHORT");
});

test("device labels, badges and cards", () => {
  assert.equal(
    render(B.renderDeviceLabel({ deviceID: "AAAAAAA-BBBBBBB-CCC", label: "Laptop" })),
    `<span>Laptop${nb}<small class="text-muted">AAAAAAA\u2011BBBBBBB</small></span>`,
  );
  assert.equal(render(B.renderDeviceLabel({ deviceID: "AAAAAAA-BBBBBBB-CCC" })), "<small>AAAAAAA\u2011BBBBBBB</small>");
  assert.equal(
    render(<div>{B.renderTagBadges(["beta", "Alpha", "gamma"])}</div>),
    '<div><span class="mr-1 tag-badge badge badge-info">Alpha</span>' +
      '<span class="mr-1 tag-badge badge badge-info">beta</span>' +
      '<span class="mr-1 tag-badge badge badge-info">gamma</span></div>',
  );
  assert.equal(
    render(B.card("Head", "Body", [])),
    '<div class="card mb-4"><h5 class="card-header">Head</h5><div class="card-body">Body</div></div>',
  );
  assert.equal(
    render(B.ecard({ class: "border-danger" }, { class: "bg-danger" }, "H", {}, "B", [<span>a</span>, <span>b</span>])),
    '<div class="card border-danger"><h5 class="card-header bg-danger">H</h5><div class="card-body">B</div>' +
      '<div class="card-footer d-flex justify-content-between align-items-center"><span>a</span><span>b</span></div></div>',
  );
  assert.equal(render(B.fa("tag")), '<i class="fa fal fa-fw fa-tag" aria-hidden="true"></i>');
  assert.equal(render(B.falg("angle-left")), '<i class="fa fa-lg fal fa-angle-left" aria-hidden="true"></i>');
});

test("gauge segments fill the upper half one after another; empty ones are dropped", () => {
  const cases: { segments: { colour: string; percentage: number }[]; want: ReturnType<typeof segmentArcs> }[] = [
    { segments: [{ colour: "green", percentage: 100 }], want: [{ colour: "green", dasharray: "100 100", dashoffset: "100" }] },
    { segments: [{ colour: "green", percentage: 0 }, { colour: "red", percentage: 0 }], want: [] },
    {
      segments: [
        { colour: "green", percentage: 25 },
        { colour: "grey", percentage: NaN },
        { colour: "red", percentage: 12.5 },
        { colour: "blue", percentage: Infinity },
      ],
      want: [
        { colour: "green", dasharray: "25 175", dashoffset: "100" },
        { colour: "red", dasharray: "12.5 187.5", dashoffset: "75" },
      ],
    },
  ];
  for (const c of cases) assert.deepEqual(segmentArcs(c.segments), c.want);

  const svg = render(chart({ class: "gauge" }, [{ colour: "#28a745", percentage: 40 }]));
  assert.match(svg, /^<svg class="gauge" viewBox="0 0 84 42">/);
  assert.match(svg, /<circle cx="42" cy="42" r="31.830988618379067" fill="#fff"><\/circle>/);
  assert.match(svg, /stroke="#e9ecef" stroke-width="15"/);
  assert.match(svg, /class="donut-segment"[^>]*stroke="#28a745" stroke-width="15" stroke-dasharray="40 160" stroke-dashoffset="100"/);
  assert.equal(svg.match(/donut-segment/g)?.length, 1);
});
