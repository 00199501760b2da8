// Writes a plain-text document as a PDF: A4 pages, lines beginning with "# " as headings in bold,
// the rest in a monospaced font, wrapped at 80 characters. Enough for the console's manuals.

const pageWidth = 595;
const pageHeight = 842;
const margin = 56;
const columns = 80;
const bodySize = 10;
const headingSize = 14;

function wrap(line) {
  const out = [];
  let rest = line.replace(/\s+$/, "");
  const indent = /^\s*(?:[-*] )?/.exec(rest)[0].replace(/[-*]/, " ");
  while (rest.length > columns) {
    let cut = rest.lastIndexOf(" ", columns);
    if (cut <= indent.length) cut = columns;
    out.push(rest.slice(0, cut));
    rest = indent + rest.slice(cut).trimStart();
  }
  out.push(rest);
  return out;
}

// A PDF string literal in the fonts' Latin-1 encoding; other characters become "?".
function pdfString(text) {
  let out = "(";
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (ch === "(" || ch === ")" || ch === "\\") out += "\\" + ch;
    else if (code >= 32 && code < 127) out += ch;
    else if (code >= 160 && code < 256) out += "\\" + code.toString(8).padStart(3, "0");
    else out += "?";
  }
  return out + ")";
}

function layOut(text) {
  const pages = [[]];
  let y = pageHeight - margin;
  const place = (font, size, line) => {
    if (y - size < margin) {
      pages.push([]);
      y = pageHeight - margin;
    }
    y -= size * 1.4;
    pages[pages.length - 1].push(`BT /${font} ${size} Tf ${margin} ${y.toFixed(1)} Td ${pdfString(line)} Tj ET`);
  };
  for (const line of text.split("\n")) {
    if (line.startsWith("# ")) {
      y -= headingSize * 0.6;
      place("F2", headingSize, line.slice(2));
    } else {
      for (const part of wrap(line)) place("F1", bodySize, part);
    }
  }
  return pages;
}

export function textPdf(text) {
  const pages = layOut(text);
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add("");
  const pageTree = add("");
  const body = add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  const heading = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  const kids = pages.map((lines) => {
    const stream = lines.join("\n");
    const content = add(`<< /Length ${Buffer.byteLength(stream, "latin1")} >>\nstream\n${stream}\nendstream`);
    return add(
      `<< /Type /Page /Parent ${pageTree} 0 R /MediaBox [0 0 ${pageWidth} ${pageHeight}] ` +
        `/Resources << /Font << /F1 ${body} 0 R /F2 ${heading} 0 R >> >> /Contents ${content} 0 R >>`,
    );
  });
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pageTree} 0 R >>`;
  objects[pageTree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;

  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const offset = Buffer.byteLength(pdf, "latin1");
    pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return offset;
  });
  const xref = Buffer.byteLength(pdf, "latin1");
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}
