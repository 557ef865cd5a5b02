// The seed painter: paints label seeds on the image served by `python3 -m tarnfell paint`,
// sends them to the server after each stroke and shows the labels it gets back.
//
// Seeds are kept here as one byte per pixel per slice (0 = no seed, else the label), and travel
// as 8-bit grey PNGs made by this page itself: a canvas would only give colour PNGs, whose values
// the browser is free to alter. The labels are shown from the PNGs the server returns, and the
// labels download sends those very PNGs back to the server unchanged, so what is saved is what
// the program computed.
(function () {
  "use strict";

  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (id) => document.getElementById(id);

  // Above this many pixels (all slices together) a run after every stroke would keep the
  // page waiting; such images are segmented on the button instead.
  const AUTO_LIMIT = 1000000;
  const PALETTE = ["#e6194b", "#3cb44b", "#4363d8", "#ffe119", "#f58231",
                   "#911eb4", "#42d4f4", "#f032e6", "#bfef45"];
  const METHOD_NAMES = {1: "Kruskal", 2: "power watershed", 3: "Prim"};

  const S = {
    width: 0, height: 0, slices: 1, volume: false, kind: "grey",
    slice: 0,
    seeds: [],          // Uint8Array per slice
    versions: [],       // bumped on every change of a slice's seeds
    encoded: [],        // {version, png} per slice: the last PNG made of it
    counts: new Float64Array(256),  // seed pixels of each label, all slices
    label: 1, eraser: false, size: 5,
    undo: [], redo: [],
    method: 1, geodesic: false,
    result: null,       // the last segmentation: the server's answer as it came
    decoded: new Map(), // slice -> {labels: Uint8Array, probability: Uint8Array|null}
    images: new Map(),  // slice -> ImageBitmap of the image
    scale: 1, tx: 0, ty: 0,
    inflight: false, pending: false, results: 0,
    stroke: null, pan: null, spaceDown: false, pointer: null,
  };

  // Offscreen layers, one image pixel a canvas pixel, drawn on the visible canvas at the view's scale.
  const layers = {};
  for (const name of ["image", "probability", "program", "labels", "boundaries", "seeds"]) {
    layers[name] = document.createElement("canvas");
  }
  let seedPixels = null;  // the ImageData behind layers.seeds, kept to update strokes in place

  const canvas = $("canvas");
  const ctx = canvas.getContext("2d");

  // ---- colours -------------------------------------------------------------------------

  const rgbCache = new Map();
  function colourOf(label) {
    if (label >= 1 && label <= PALETTE.length) return PALETTE[label - 1];
    // Labels beyond the keys' nine (from seeds given at start) spread round the hue circle.
    return `hsl(${(label * 137.508) % 360}, 70%, 55%)`;
  }
  function rgbOf(label) {
    let rgb = rgbCache.get(label);
    if (!rgb) {
      const probe = document.createElement("canvas").getContext("2d");
      probe.fillStyle = colourOf(label);
      probe.fillRect(0, 0, 1, 1);
      rgb = Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3));
      rgbCache.set(label, rgb);
    }
    return rgb;
  }

  // ---- the server --------------------------------------------------------------------------

  async function api(path, options) {
    const o = options || {};
    const init = {headers: {"X-Tarnfell-Token": token}, cache: "no-store"};
    if (o.json !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(o.json);
    }
    const response = await fetch("/api/" + path, init);
    if (!response.ok) {
      let message = `${response.status} ${response.statusText}`;
      try {
        const answer = await response.json();
        if (answer && answer.error) message = answer.error;
      } catch (e) { /* not JSON: the status says it */ }
      const error = new Error(message);
      error.status = response.status;
      throw error;
    }
    return o.raw ? response : response.json();
  }

  // ---- PNG in and out ----------------------------------------------------------------------

  const CRC_TABLE = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    CRC_TABLE[n] = c >>> 0;
  }
  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // The zlib stream of `bytes`, made by the browser.
  async function zlib(bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  function chunk(type, data) {
    const out = new Uint8Array(12 + data.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
    return out;
  }

  // A PNG of one byte per pixel (8-bit grey, colour type 0): the values exactly as given.
  async function greyPNG(values, width, height) {
    const raw = new Uint8Array((width + 1) * height);  // filter byte 0 in front of each row
    for (let y = 0; y < height; y++) raw.set(values.subarray(y * width, (y + 1) * width), y * (width + 1) + 1);
    const header = new Uint8Array(13);
    const view = new DataView(header.buffer);
    view.setUint32(0, width);
    view.setUint32(4, height);
    header[8] = 8;  // bit depth; colour type, compression, filter and interlace stay 0
    const parts = [new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                   chunk("IHDR", header), chunk("IDAT", await zlib(raw)), chunk("IEND", new Uint8Array(0))];
    return toBase64(new Uint8Array(await new Blob(parts).arrayBuffer()));
  }

  function toBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  // A base64 PNG as a bitmap, without colour management: the values of the file, not a display's.
  function bitmapOf(base64) {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    return createImageBitmap(new Blob([bytes], {type: "image/png"}),
                             {colorSpaceConversion: "none", premultiplyAlpha: "none"});
  }

  // The first channel of a grey PNG, one byte per pixel.
  async function valuesOf(base64) {
    const bitmap = await bitmapOf(base64);
    const c = document.createElement("canvas");
    c.width = bitmap.width;
    c.height = bitmap.height;
    const g = c.getContext("2d", {willReadFrequently: true});
    g.drawImage(bitmap, 0, 0);
    const rgba = g.getImageData(0, 0, c.width, c.height).data;
    const out = new Uint8Array(c.width * c.height);
    for (let i = 0; i < out.length; i++) out[i] = rgba[4 * i];
    return out;
  }

  // ---- seeds ---------------------------------------------------------------------------------

  function sizeLayers() {
    for (const c of Object.values(layers)) {
      c.width = S.width;
      c.height = S.height;
    }
  }

  function paintSeedPixel(i, value) {
    const d = seedPixels.data;
    if (value === 0) {
      d[4 * i + 3] = 0;
      return;
    }
    const rgb = rgbOf(value);
    d[4 * i] = rgb[0]; d[4 * i + 1] = rgb[1]; d[4 * i + 2] = rgb[2]; d[4 * i + 3] = 255;
  }

  function redrawSeedLayer() {
    const seeds = S.seeds[S.slice];
    const g = layers.seeds.getContext("2d");
    seedPixels = g.createImageData(S.width, S.height);
    for (let i = 0; i < seeds.length; i++) if (seeds[i]) paintSeedPixel(i, seeds[i]);
    g.putImageData(seedPixels, 0, 0);
  }

  function setSeed(slice, i, value) {
    const seeds = S.seeds[slice];
    const old = seeds[i];
    if (old === value) return old;
    seeds[i] = value;
    S.counts[old]--;
    S.counts[value]++;
    if (slice === S.slice) paintSeedPixel(i, value);
    return old;
  }

  function labelsPainted() {
    const present = [];
    for (let l = 1; l < 256; l++) if (S.counts[l] > 0) present.push(l);
    return present;
  }

  // The seeds of every slice as base64 PNGs; slices unchanged since their last PNG keep it.
  async function seedPNGs() {
    const jobs = S.seeds.map((seeds, k) => {
      const cached = S.encoded[k];
      if (cached && cached.version === S.versions[k]) return cached.png;
      const version = S.versions[k];
      // greyPNG copies the values before its first wait, so a stroke meanwhile cannot mix in.
      return greyPNG(seeds, S.width, S.height).then((png) => {
        S.encoded[k] = {version, png};
        return png;
      });
    });
    return Promise.all(jobs);
  }

  // ---- the brush -------------------------------------------------------------------------------

  function brushOffsets(size) {
    if (size <= 1) return [[0, 0]];
    const r = size / 2, reach = Math.floor(r), out = [];
    for (let dy = -reach; dy <= reach; dy++) {
      for (let dx = -reach; dx <= reach; dx++) if (dx * dx + dy * dy <= r * r) out.push([dx, dy]);
    }
    return out;
  }

  function stamp(x, y) {
    const stroke = S.stroke, px = Math.floor(x), py = Math.floor(y);
    for (const [dx, dy] of stroke.offsets) {
      const cx = px + dx, cy = py + dy;
      if (cx < 0 || cy < 0 || cx >= S.width || cy >= S.height) continue;
      const i = cy * S.width + cx;
      const old = setSeed(stroke.slice, i, stroke.value);
      if (old !== stroke.value && !stroke.changed.has(i)) stroke.changed.set(i, old);
    }
  }

  function strokeTo(x, y) {
    const stroke = S.stroke;
    const [x0, y0] = stroke.last;
    const steps = Math.max(1, Math.ceil(2 * Math.hypot(x - x0, y - y0)));
    for (let s = 1; s <= steps; s++) stamp(x0 + (x - x0) * s / steps, y0 + (y - y0) * s / steps);
    stroke.last = [x, y];
    layers.seeds.getContext("2d").putImageData(seedPixels, 0, 0);
    render();
  }

  function beginStroke(x, y) {
    S.stroke = {slice: S.slice, value: S.eraser ? 0 : S.label, offsets: brushOffsets(S.size),
                changed: new Map(), last: [x, y]};
    stamp(x, y);
    layers.seeds.getContext("2d").putImageData(seedPixels, 0, 0);
    render();
  }

  function endStroke() {
    const stroke = S.stroke;
    S.stroke = null;
    if (!stroke || stroke.changed.size === 0) return;
    S.undo.push({slice: stroke.slice, value: stroke.value, pixels: Int32Array.from(stroke.changed.keys()),
                 old: Uint8Array.from(stroke.changed.values())});
    S.redo.length = 0;
    seedsChanged(stroke.slice);
  }

  function seedsChanged(slice) {
    S.versions[slice]++;
    updateButtons();
    if ($("auto").checked) segment();
    else showStatus("Seeds changed: press Segment (Enter).");
  }

  function replay(from, to, restore) {
    const step = from.pop();
    if (!step) return;
    if (step.slice !== S.slice) goToSlice(step.slice);
    for (let n = 0; n < step.pixels.length; n++) setSeed(step.slice, step.pixels[n], restore ? step.old[n] : step.value);
    to.push(step);
    layers.seeds.getContext("2d").putImageData(seedPixels, 0, 0);
    render();
    seedsChanged(step.slice);
  }
  const undo = () => replay(S.undo, S.redo, true);
  const redo = () => replay(S.redo, S.undo, false);

  // ---- segmentation ------------------------------------------------------------------------------

  function segment() {
    const present = labelsPainted();
    if (present.length < 2) {
      showStatus(present.length ? `Label ${present[0]} painted: paint a second label to segment.`
                                 : "Paint seeds of two labels at least (keys 1-9 choose the label).");
      return;
    }
    // One request at a time from this page: strokes that come meanwhile are sent together once
    // it is answered, so the server never has to drop one of ours.
    if (S.inflight) {
      S.pending = true;
      return;
    }
    run();
  }

  async function run() {
    S.inflight = true;
    S.pending = false;
    setState("busy");
    const method = S.method, geodesic = S.geodesic;
    showStatus(`Segmenting with ${METHOD_NAMES[method]}${geodesic ? " -g" : ""}`, "busy");
    try {
      const pngs = await seedPNGs();
      const started = performance.now();
      const answer = await api("segment", {json: {seeds: S.volume ? pngs : pngs[0], method, geodesic}});
      const elapsed = (performance.now() - started) / 1000;
      answer.method = method;
      answer.geodesic = geodesic;
      await showResult(answer);
      $("time").textContent = `${METHOD_NAMES[method]}${geodesic ? " -g" : ""}: ` +
        `${answer.seconds.toFixed(3)} s computing, ${elapsed.toFixed(2)} s in all`;
      showStatus(`Segmented: ${labelsPainted().length} labels.`);
    } catch (error) {
      // 409: another page of this server sent newer seeds; ours go again with the next stroke.
      if (error.status !== 409) showStatus(`Segmentation failed: ${error.message}`, "error");
    } finally {
      S.inflight = false;
      if (S.pending) run();
      else setState("idle");
    }
  }

  async function showResult(answer) {
    S.result = answer;
    S.decoded.clear();
    const view = $("view");
    view.querySelector('option[value="probability"]').disabled = !answer.probability;
    view.querySelector('option[value="program"]').disabled = !answer.overlay;
    if (view.selectedOptions[0].disabled) view.value = "image";
    if (answer.overlay) drawBitmap(layers.program, await bitmapOf(answer.overlay));
    await showSliceResult();
    S.results++;
    document.body.dataset.results = String(S.results);
    updateButtons();
  }

  const perSlice = (value) => (S.volume ? value[S.slice] : value);

  async function showSliceResult() {
    const answer = S.result;
    if (!answer) return;
    const slice = S.slice;
    let found = S.decoded.get(slice);
    if (!found) {
      found = {labels: await valuesOf(perSlice(answer.labels)),
               probability: answer.probability ? await bitmapOf(perSlice(answer.probability)) : null};
      if (answer !== S.result) return;  // a newer result came while this one was read
      S.decoded.set(slice, found);
    }
    if (slice !== S.slice) return;
    drawLabels(found.labels);
    if (found.probability) drawBitmap(layers.probability, found.probability);
    render();
  }

  function drawBitmap(layer, bitmap) {
    const g = layer.getContext("2d");
    g.clearRect(0, 0, layer.width, layer.height);
    g.drawImage(bitmap, 0, 0);
  }

  // The label overlay and the boundaries: a pixel is on a boundary when one of its four
  // neighbours has another label, so each side of a boundary shows its own label's colour.
  function drawLabels(labels) {
    const w = S.width, h = S.height;
    const fill = layers.labels.getContext("2d").createImageData(w, h);
    const edge = layers.boundaries.getContext("2d").createImageData(w, h);
    for (let y = 0, i = 0; y < h; y++) {
      for (let x = 0; x < w; x++, i++) {
        const l = labels[i];
        const rgb = rgbOf(l);
        fill.data.set(rgb, 4 * i);
        fill.data[4 * i + 3] = l ? 255 : 0;
        const border = (x > 0 && labels[i - 1] !== l) || (x + 1 < w && labels[i + 1] !== l) ||
                       (y > 0 && labels[i - w] !== l) || (y + 1 < h && labels[i + w] !== l);
        if (border) {
          edge.data.set(rgb, 4 * i);
          edge.data[4 * i + 3] = 255;
        }
      }
    }
    layers.labels.getContext("2d").putImageData(fill, 0, 0);
    layers.boundaries.getContext("2d").putImageData(edge, 0, 0);
  }

  // ---- downloads ----------------------------------------------------------------------------------

  async function download(kind) {
    try {
      let slices;
      if (kind === "labels") {
        if (!S.result) return;
        slices = S.volume ? S.result.labels : [S.result.labels];
      } else {
        slices = await seedPNGs();
      }
      const response = await api("export", {json: {kind, slices}, raw: true});
      const blob = await response.blob();
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = kind + (S.volume ? ".tif" : ".png");
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      showStatus(`Saved ${link.download}.`);
    } catch (error) {
      showStatus(`Download failed: ${error.message}`, "error");
    }
  }

  // ---- the view -------------------------------------------------------------------------------------

  let frameAsked = false;
  function render() {
    if (frameAsked) return;
    frameAsked = true;
    requestAnimationFrame(draw);
  }

  function draw() {
    frameAsked = false;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * dpr), h = Math.round(canvas.clientHeight * dpr);
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (!S.width) return;
    ctx.setTransform(dpr * S.scale, 0, 0, dpr * S.scale, dpr * S.tx, dpr * S.ty);
    ctx.imageSmoothingEnabled = false;
    const view = $("view").value;
    ctx.drawImage(view === "probability" ? layers.probability : view === "program" ? layers.program : layers.image, 0, 0);
    if (S.result) {
      if ($("show-labels").checked) {
        ctx.globalAlpha = $("opacity").value / 100;
        ctx.drawImage(layers.labels, 0, 0);
        ctx.globalAlpha = 1;
      }
      if ($("show-boundaries").checked) ctx.drawImage(layers.boundaries, 0, 0);
    }
    if ($("show-seeds").checked) ctx.drawImage(layers.seeds, 0, 0);
    if (S.pointer && !S.pan) {
      // the brush, as a ring of its size where it would paint
      const [x, y] = S.pointer, px = Math.floor(x) + 0.5, py = Math.floor(y) + 0.5;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.beginPath();
      ctx.arc(S.tx + px * S.scale, S.ty + py * S.scale, Math.max(2, S.size * S.scale / 2), 0, 2 * Math.PI);
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = S.eraser ? "#ffffff" : colourOf(S.label);
      ctx.setLineDash(S.eraser ? [4, 3] : []);
      ctx.stroke();
      ctx.setLineDash([]);
    }
  }

  function fit() {
    const w = canvas.clientWidth, h = canvas.clientHeight;
    S.scale = Math.max(0.02, Math.min(w / S.width, h / S.height) * 0.96);
    S.tx = (w - S.width * S.scale) / 2;
    S.ty = (h - S.height * S.scale) / 2;
    render();
  }

  function zoomAt(factor, cx, cy) {
    const scale = Math.min(64, Math.max(0.02, S.scale * factor));
    S.tx = cx - (cx - S.tx) * scale / S.scale;
    S.ty = cy - (cy - S.ty) * scale / S.scale;
    S.scale = scale;
    render();
  }

  function imagePoint(event) {
    const box = canvas.getBoundingClientRect();
    return [(event.clientX - box.left - S.tx) / S.scale, (event.clientY - box.top - S.ty) / S.scale];
  }

  function showPosition() {
    if (!S.pointer) {
      $("position").textContent = "";
      return;
    }
    const x = Math.floor(S.pointer[0]), y = Math.floor(S.pointer[1]);
    if (x < 0 || y < 0 || x >= S.width || y >= S.height) {
      $("position").textContent = "";
      return;
    }
    const i = y * S.width + x, found = S.decoded.get(S.slice);
    let text = `x ${x}  y ${y}` + (S.volume ? `  slice ${S.slice + 1}` : "");
    if (S.seeds[S.slice][i]) text += `  seed ${S.seeds[S.slice][i]}`;
    if (found) text += `  label ${found.labels[i]}`;
    $("position").textContent = text;
  }

  // ---- slices ----------------------------------------------------------------------------------------

  async function imageOf(slice) {
    let bitmap = S.images.get(slice);
    if (!bitmap) {
      const answer = await api(S.volume ? `image?slice=${slice}` : "image");
      bitmap = await bitmapOf(answer.png);
      S.images.set(slice, bitmap);
    }
    return bitmap;
  }

  async function goToSlice(slice) {
    slice = Math.max(0, Math.min(S.slices - 1, slice));
    S.slice = slice;
    $("slice").value = String(slice);
    $("slice-out").textContent = `${slice + 1} / ${S.slices}`;
    redrawSeedLayer();
    showPosition();
    render();
    try {
      const bitmap = await imageOf(slice);
      if (S.slice !== slice) return;
      drawBitmap(layers.image, bitmap);
      await showSliceResult();
    } catch (error) {
      showStatus(`Slice ${slice}: ${error.message}`, "error");
    }
    render();
  }

  // ---- controls ----------------------------------------------------------------------------------------

  function showStatus(text, kind) {
    const status = $("status");
    status.textContent = text;
    status.className = kind || "";
  }

  function setState(state) {
    document.body.dataset.state = state;
  }

  function updateButtons() {
    $("undo").disabled = S.undo.length === 0;
    $("redo").disabled = S.redo.length === 0;
    $("download-labels").disabled = !S.result;
    for (const button of document.querySelectorAll(".brush")) {
      const label = Number(button.dataset.label);
      button.classList.toggle("selected", S.eraser ? button.id === "eraser" : label === S.label);
    }
  }

  function chooseLabel(label) {
    S.label = label;
    S.eraser = false;
    addBrush(label);
    updateButtons();
    render();
  }

  function chooseEraser() {
    S.eraser = true;
    updateButtons();
    render();
  }

  function addBrush(label) {
    if (document.querySelector(`.brush[data-label="${label}"]`)) return;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "brush";
    button.dataset.label = String(label);
    button.textContent = String(label);
    button.title = `Brush of label ${label}` + (label <= 9 ? ` (key ${label})` : "");
    button.style.background = colourOf(label);
    button.addEventListener("click", () => chooseLabel(label));
    const later = Array.from(document.querySelectorAll(".brush[data-label]"))
      .find((b) => Number(b.dataset.label) > label);
    $("brushes").insertBefore(button, later || $("eraser"));
  }

  function setSize(size) {
    S.size = Math.max(1, Math.min(64, size));
    $("size").value = String(S.size);
    $("size-out").textContent = String(S.size);
    render();
  }

  function toggle(id) {
    $(id).checked = !$(id).checked;
    render();
  }

  function onKey(event) {
    const target = event.target;
    if (target instanceof HTMLInputElement && (target.type === "text" || target.type === "number")) return;
    if ($("keys").open) return;
    const key = event.key, ctrl = event.ctrlKey || event.metaKey;
    let done = true;
    if (ctrl && (key === "z" || key === "Z")) {
      if (event.shiftKey) redo(); else undo();
    } else if (ctrl && (key === "y" || key === "Y")) {
      redo();
    } else if (ctrl || event.altKey) {
      done = false;
    } else if (key >= "1" && key <= "9") {
      chooseLabel(Number(key));
    } else if (key === "0" || key === "e" || key === "E") {
      chooseEraser();
    } else if (key === "[") {
      setSize(S.size - (S.size > 10 ? 2 : 1));
    } else if (key === "]") {
      setSize(S.size + (S.size >= 10 ? 2 : 1));
    } else if (key === "+" || key === "=") {
      zoomAt(1.25, canvas.clientWidth / 2, canvas.clientHeight / 2);
    } else if (key === "-" || key === "_") {
      zoomAt(0.8, canvas.clientWidth / 2, canvas.clientHeight / 2);
    } else if (key === "f" || key === "F") {
      fit();
    } else if (key === "Enter") {
      segment();
    } else if (key === "PageUp") {
      goToSlice(S.slice - 1);
    } else if (key === "PageDown") {
      goToSlice(S.slice + 1);
    } else if (key === "o" || key === "O") {
      toggle("show-labels");
    } else if (key === "b" || key === "B") {
      toggle("show-boundaries");
    } else if (key === "h" || key === "H") {
      toggle("show-seeds");
    } else if (key === "p" || key === "P") {
      const view = $("view");
      if (view.value === "probability") view.value = "image";
      else if (S.result && S.result.probability) view.value = "probability";
      render();
    } else if (key === "?") {
      $("keys").showModal();
    } else if (key === " ") {
      S.spaceDown = true;  // pan while held; kept from pressing a focused button too
    } else {
      done = false;
    }
    if (done) event.preventDefault();
  }

  function wire() {
    window.addEventListener("keydown", onKey);
    window.addEventListener("keyup", (event) => {
      if (event.key === " ") S.spaceDown = false;
    });
    window.addEventListener("resize", render);
    // Buttons give the keyboard back at once, so that Space and Enter keep their meaning here.
    for (const button of document.querySelectorAll("#toolbar button")) button.addEventListener("click", () => button.blur());

    canvas.addEventListener("contextmenu", (event) => event.preventDefault());
    canvas.addEventListener("pointerdown", (event) => {
      canvas.focus();
      canvas.setPointerCapture(event.pointerId);
      if (event.button === 1 || event.button === 2 || (event.button === 0 && S.spaceDown)) {
        S.pan = {x: event.clientX, y: event.clientY, tx: S.tx, ty: S.ty};
        canvas.classList.add("panning");
      } else if (event.button === 0 && S.width) {
        beginStroke(...imagePoint(event));
      }
      event.preventDefault();
    });
    canvas.addEventListener("pointermove", (event) => {
      S.pointer = imagePoint(event);
      if (S.pan) {
        S.tx = S.pan.tx + event.clientX - S.pan.x;
        S.ty = S.pan.ty + event.clientY - S.pan.y;
      } else if (S.stroke) {
        strokeTo(...S.pointer);
      }
      showPosition();
      render();
    });
    const release = () => {
      if (S.pan) {
        S.pan = null;
        canvas.classList.remove("panning");
      }
      endStroke();
    };
    canvas.addEventListener("pointerup", release);
    canvas.addEventListener("pointercancel", release);
    canvas.addEventListener("pointerleave", () => {
      S.pointer = null;
      showPosition();
      render();
    });
    canvas.addEventListener("wheel", (event) => {
      event.preventDefault();
      const box = canvas.getBoundingClientRect();
      zoomAt(Math.pow(1.0015, -event.deltaY), event.clientX - box.left, event.clientY - box.top);
    }, {passive: false});

    $("eraser").addEventListener("click", chooseEraser);
    $("size").addEventListener("input", () => setSize(Number($("size").value)));
    $("undo").addEventListener("click", undo);
    $("redo").addEventListener("click", redo);
    $("segment").addEventListener("click", segment);
    const again = () => {
      if ($("auto").checked && S.result) segment();
    };
    $("auto").addEventListener("change", () => {
      if ($("auto").checked) segment();
    });
    $("method").addEventListener("change", () => {
      S.method = Number($("method").value);
      again();
    });
    $("geodesic").addEventListener("change", () => {
      S.geodesic = $("geodesic").checked;
      again();
    });
    for (const id of ["view", "show-labels", "opacity", "show-boundaries", "show-seeds"]) {
      $(id).addEventListener("input", render);
    }
    $("slice").addEventListener("input", () => goToSlice(Number($("slice").value)));
    $("fit").addEventListener("click", fit);
    $("download-labels").addEventListener("click", () => download("labels"));
    $("download-seeds").addEventListener("click", () => download("seeds"));
    $("keys-button").addEventListener("click", () => $("keys").showModal());
  }

  // ---- start ----------------------------------------------------------------------------------------

  async function start() {
    wire();
    for (let label = 1; label <= 9; label++) addBrush(label);
    updateButtons();
    const info = await api("info");
    S.kind = info.kind;
    S.volume = info.volume;
    S.slices = info.slices;
    S.height = info.shape[S.volume ? 1 : 0];
    S.width = info.shape[S.volume ? 2 : 1];
    sizeLayers();
    for (const label of info.labels) addBrush(label);
    S.seeds = Array.from({length: S.slices}, () => new Uint8Array(S.width * S.height));
    S.versions = new Array(S.slices).fill(0);
    S.counts[0] = S.slices * S.width * S.height;
    if (info.labels.length) {
      // Seeds given at start, slice by slice; a few requests at a time.
      let next = 0;
      const worker = async () => {
        while (next < S.slices) {
          const k = next++;
          const answer = await api(S.volume ? `seeds?slice=${k}` : "seeds");
          S.seeds[k].set(await valuesOf(answer.png));
        }
      };
      await Promise.all(Array.from({length: Math.min(4, S.slices)}, worker));
      S.counts[0] = 0;
      for (const seeds of S.seeds) for (let i = 0; i < seeds.length; i++) S.counts[seeds[i]]++;
    }
    if (S.volume) {
      $("slice-box").hidden = false;
      $("slice").max = String(S.slices - 1);
    }
    const pixels = S.slices * S.width * S.height;
    $("auto").checked = pixels <= AUTO_LIMIT;
    fit();
    await goToSlice(0);
    setState("idle");
    showStatus(`${S.width} x ${S.height}${S.volume ? ` x ${S.slices} slices` : ""} ${S.kind} image. ` +
               "Paint seeds of two labels or more (keys 1-9); " +
               ($("auto").checked ? "each stroke is segmented." : "press Segment (Enter) to segment."));
    if (labelsPainted().length >= 2 && $("auto").checked) segment();
  }

  // For scripts that drive the page (the browser test, the README's screenshot): where an image
  // pixel's centre lies on the canvas, in CSS pixels from the canvas's top left corner.
  window.tarnfellPaint = {
    canvasPoint: (x, y) => [S.tx + (x + 0.5) * S.scale, S.ty + (y + 0.5) * S.scale],
  };

  start().catch((error) => {
    setState("error");
    showStatus(`The page could not start: ${error.message}`, "error");
  });
})();
