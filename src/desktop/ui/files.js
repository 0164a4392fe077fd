// "Mine filer": the synchronised folder of this computer. The address holds
// the folder ("path"), the chosen file ("file") and the search ("q"), so
// every view can be linked to and reached with back and forward. Uses the
// page's read(), go() and shortTime() from app.js, which loads after this
// file and calls Files.show() when the section is shown.
"use strict";

const Files = (() => {
  const el = (id) => document.getElementById(id);
  // The shown folder's answer; names in lower case for the search.
  let folder = "";
  let entries = [];
  let lowered = [];
  // The rows made so far, by entry, so that a search only picks rows.
  let rows = [];
  // The entries the search lets through, and how many of them are drawn:
  // rows are drawn a page at a time, the next page once the marker after
  // the last drawn row comes near the view, so a large folder costs no more
  // than what can be seen.
  const PAGE = 100;
  let matching = [];
  let drawn = 0;
  const marker = document.createElement("li");
  marker.className = "more";
  marker.setAttribute("aria-hidden", "true");
  const nearView = new IntersectionObserver(
    (seen) => {
      if (seen.some((e) => e.isIntersecting)) drawMore(drawn + PAGE);
    },
    { rootMargin: "600px" },
  );
  let loaded = false;
  // Every load gets a number; only the newest one's answer is drawn.
  let sequence = 0;

  function state() {
    const q = new URLSearchParams(location.search);
    return { path: q.get("path") || "", file: q.get("file") || "", q: q.get("q") || "" };
  }

  function address(s) {
    const parts = [];
    for (const key of ["path", "file", "q"]) {
      if (s[key]) parts.push(key + "=" + encodeURIComponent(s[key]).replaceAll("%2F", "/"));
    }
    return "/applications/files" + (parts.length ? "?" + parts.join("&") : "");
  }

  function size(bytes) {
    if (bytes < 1024) return bytes + " B";
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KB";
    return (bytes / 1048576).toFixed(1) + " MB";
  }

  function parent(path) {
    const at = path.lastIndexOf("/");
    return at < 0 ? "" : path.slice(0, at);
  }

  function crumbButton(text, path) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "crumb";
    button.textContent = text;
    button.addEventListener("click", () => go(address({ path })));
    return button;
  }

  function drawCrumbs(path) {
    const crumbs = document.createDocumentFragment();
    crumbs.append(crumbButton("Kelbrin", ""));
    let sofar = "";
    for (const part of path ? path.split("/") : []) {
      sofar = sofar ? sofar + "/" + part : part;
      const slash = document.createElement("span");
      slash.className = "slash";
      slash.textContent = "/";
      crumbs.append(slash, crumbButton(part, sofar));
    }
    el("crumbs").replaceChildren(crumbs);
    el("files-up").disabled = path === "";
  }

  function row(entry) {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.className = "entry";
    link.href =
      entry.kind === "folder"
        ? address({ path: entry.path })
        : address({ path: parent(entry.path), file: entry.path });
    link.dataset.path = entry.path;
    link.dataset.kind = entry.kind;
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = entry.name;
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = shortTime(entry.modified);
    const bytes = document.createElement("span");
    bytes.className = "size";
    bytes.textContent = entry.kind === "file" ? size(entry.size) : "";
    link.append(name, time, bytes);
    item.append(link);
    return item;
  }

  function mark(link, current) {
    link.classList.toggle("current", current);
    if (current) link.setAttribute("aria-current", "true");
    else link.removeAttribute("aria-current");
  }

  // Draws the matching rows up to (not including) position end.
  function drawMore(end) {
    const chosen = state().file;
    const shown = document.createDocumentFragment();
    for (end = Math.min(end, matching.length); drawn < end; drawn++) {
      const i = matching[drawn];
      if (!rows[i]) rows[i] = row(entries[i]);
      mark(rows[i].firstChild, entries[i].path === chosen);
      shown.append(rows[i]);
    }
    nearView.unobserve(marker);
    marker.remove();
    el("file-list").append(shown);
    if (drawn < matching.length) {
      el("file-list").append(marker);
      nearView.observe(marker);
    }
  }

  function drawList() {
    const s = state();
    const needle = s.q.toLocaleLowerCase("da-DK");
    matching = [];
    for (let i = 0; i < entries.length; i++) {
      if (!needle || lowered[i].includes(needle)) matching.push(i);
    }
    drawn = 0;
    el("file-list").replaceChildren();
    // The chosen file's row is drawn even when it lies further down.
    const chosen = matching.findIndex((i) => entries[i].path === s.file);
    drawMore(Math.max(PAGE, chosen + 1));
    el("files-note").textContent = matching.length ? "" : s.q ? "Ingen søgeresultater" : "Mappen er tom";
  }

  function drawDetail() {
    const s = state();
    const pane = el("file-detail");
    const entry = entries.find((e) => e.kind === "file" && e.path === s.file);
    if (!entry) {
      const none = document.createElement("p");
      none.className = "muted";
      none.textContent = "Vælg en fil";
      pane.replaceChildren(none);
      return;
    }
    const name = document.createElement("h2");
    name.className = "wrap";
    name.textContent = entry.name;
    const facts = document.createElement("p");
    facts.className = "muted";
    facts.textContent = size(entry.size) + " - " + shortTime(entry.modified);
    const download = document.createElement("a");
    download.className = "button";
    download.href = "/api/files/download?path=" + encodeURIComponent(entry.path);
    download.textContent = "Hent fil";
    const line = document.createElement("p");
    line.append(download);
    pane.replaceChildren(name, facts, line);
    const source = "/api/files/preview?path=" + encodeURIComponent(entry.path);
    if (entry.preview === "image") {
      const img = document.createElement("img");
      img.className = "preview";
      img.alt = entry.name;
      img.src = source;
      pane.append(img);
    } else if (entry.preview === "text") {
      const pre = document.createElement("pre");
      pre.className = "preview";
      pre.textContent = "Indlæser...";
      pane.append(pre);
      read(source, "text").then(
        (text) => {
          if (state().file === entry.path) pre.textContent = text;
        },
        () => {
          if (state().file === entry.path) pre.textContent = "Forhåndsvisning kunne ikke åbnes";
        },
      );
    }
  }

  async function show() {
    const s = state();
    el("files-search").value = s.q;
    drawCrumbs(s.path);
    el("files-note").textContent = "Indlæser...";
    const mine = ++sequence;
    let answer;
    try {
      answer = await read("/api/files?path=" + encodeURIComponent(s.path));
    } catch (e) {
      if (mine !== sequence) return;
      folder = s.path;
      entries = [];
      lowered = [];
      rows = [];
      matching = [];
      drawn = 0;
      el("file-list").replaceChildren();
      el("files-note").textContent = "Mappen kunne ikke åbnes: " + (e.message || String(e));
      drawDetail();
      return;
    }
    if (mine !== sequence) return;
    folder = answer.path || "";
    entries = Array.isArray(answer.entries) ? answer.entries : [];
    lowered = entries.map((e) => String(e.name).toLocaleLowerCase("da-DK"));
    rows = [];
    loaded = true;
    drawList();
    drawDetail();
  }

  // Choosing a file in the shown folder needs no new listing.
  el("file-list").addEventListener("click", (event) => {
    const link = event.target.closest("a.entry");
    if (!link || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    const entry = entries.find((e) => e.path === link.dataset.path);
    if (!entry) return;
    if (entry.kind === "folder") {
      go(address({ path: entry.path }));
      return;
    }
    history.pushState(null, "", address({ ...state(), file: entry.path }));
    for (const current of el("file-list").querySelectorAll("a.current")) mark(current, false);
    mark(link, true);
    drawDetail();
  });

  el("files-up").addEventListener("click", () => go(address({ path: parent(folder) })));

  el("files-search").addEventListener("input", () => {
    history.replaceState(null, "", address({ ...state(), q: el("files-search").value }));
    if (loaded) drawList();
  });

  return { show };
})();
