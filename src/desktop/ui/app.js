// The dashboard: one page whose address picks the section shown. It polls
// the local status, sets the computer up, shows the room's computers and
// carries this computer's picture and presence. Every call is a fetch to
// this origin, so a POST carries the Origin the dashboard requires; names
// that come from others only ever go in as text.
"use strict";

const $ = (id) => document.getElementById(id);

const SECTIONS = {
  "/": "home",
  "/applications": "applications",
  "/applications/files": "files",
  "/setup": "setup",
  "/diagnostics": "diagnostics",
};

const LABELS = {
  connecting: "Forbinder",
  pending: "Afventer godkendelse",
  syncing: "Synkroniserer",
  synced: "Forbundet",
  offline: "Offline",
  conflict: "Konflikt",
  quota: "Diskgrænse nået",
  revoked: "Adgang stoppet",
  purging: "Rydder lokal mappe",
  purged: "Lokal mappe ryddet",
  purge_failed: "Rydning mislykkedes",
};

const CHANGE_QUESTION =
  "Ændringen registrerer denne computer på ny. Administratoren skal godkende den igen. Fortsæt?";
const DISCONNECT_QUESTION =
  "Afbryd denne computer fra Kelbrin? Synkronisering stopper, og den gemte adgang fjernes. Lokale filer bevares.";
const INSTALL_QUESTION = "Installér den kontrollerede version og genstart Kelbrin på denne computer?";
const IDENTITY = ["server", "folder", "person", "computer"];

// The last status answer and what has been drawn from it.
let latest = null;
let section = "";
let locked = false;
let pictureLoaded = false;
let presenceStarted = false;
let formFilled = false;
let reviewsDrawn = false;
// The serialised last answers, so a list is redrawn only when it changed.
let fingerprints = { computers: "", reviews: "", services: "" };

// ---- Calls ----

function lock() {
  locked = true;
  $("locked").hidden = false;
  for (const el of document.querySelectorAll("main > .section")) el.hidden = true;
}

function unlock() {
  if (!locked) return;
  locked = false;
  $("locked").hidden = true;
  showSection();
}

// A fetch of this origin; a 401 means the page lacks the run's cookie.
async function call(path, options = {}) {
  const response = await fetch(path, { cache: "no-store", ...options });
  if (response.status === 401) lock();
  return response;
}

// A read: the answer as JSON or text, or an error "HTTP <status>".
async function read(path, as = "json") {
  const response = await call(path);
  if (!response.ok) throw new Error("HTTP " + response.status);
  return as === "json" ? response.json() : response.text();
}

// A user action: the response, and its trimmed text as error when it failed.
async function post(path, body, type = "application/json") {
  const options = { method: "POST", headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = type;
    options.body = type === "application/json" ? JSON.stringify(body) : body;
  }
  const response = await call(path, options);
  const error = response.ok ? "" : (await response.text()).trim() || "HTTP " + response.status;
  return { response, error };
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

// ---- Formats ----

function readableTime(value) {
  if (!value || String(value).startsWith("0001-")) return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// A time in the Danish form, "-" for an empty, zero or unreadable one.
function danishTime(value) {
  const date = readableTime(value);
  return date ? date.toLocaleString("da-DK") : "-";
}

// One formatter for every row of a long listing.
const SHORT_TIME = new Intl.DateTimeFormat("da-DK", { dateStyle: "short", timeStyle: "short" });

function shortTime(value) {
  const date = readableTime(value);
  return date ? SHORT_TIME.format(date) : "-";
}

function label(state) {
  return LABELS[state] || state || "Starter";
}

function message(s) {
  const st = s.status || {};
  if (s.error) return "Kelbrin kunne ikke starte: " + s.error + ". Åbn Diagnostik for detaljer.";
  if (!s.configured) return "Kelbrin skal sættes op på denne computer.";
  switch (st.state) {
    case "connecting":
      return "Kelbrin kontakter serveren.";
    case "pending":
      return "Computeren afventer godkendelse. Kontakt ejeren af serveren, eller indsæt en engangskode nedenfor.";
    case "syncing":
      return st.current_file
        ? "Kelbrin arbejder med " + st.current_file + "."
        : "Kelbrin synkroniserer filer.";
    case "synced":
      return "Alle kendte ændringer er synkroniseret.";
    case "offline":
      return "Serveren kan ikke kontaktes lige nu. Kelbrin prøver igen. Åbn Diagnostik for detaljer.";
    case "quota":
      return "Serverens diskgrænse er nået. Filen bliver på denne computer. Kontakt administratoren.";
    case "revoked":
      return "Denne computer har ikke adgang. Kontakt administratoren.";
    case "conflict":
      return st.conflict_path
        ? "Begge versioner er bevaret. Din version ligger i " + st.conflict_path + "."
        : "Der er en filkonflikt. Åbn Diagnostik for detaljer.";
  }
  return st.message || "Kelbrin starter.";
}

function mebibytes(n) {
  return Math.round((n || 0) / 1048576);
}

function setText(id, text) {
  $(id).textContent = text;
}

// ---- Sections and history ----

function showSection() {
  section = SECTIONS[location.pathname] || "home";
  if (locked) return;
  for (const el of document.querySelectorAll("main > .section")) el.hidden = el.id !== section;
  const marked = section === "files" ? "applications" : section;
  for (const a of document.querySelectorAll(".side a")) {
    if (a.dataset.section === marked) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  if (section === "home") {
    loadComputers();
    loadReviews();
  } else if (section === "diagnostics") {
    loadLog();
  } else if (section === "files") {
    Files.show();
  } else if (section === "setup" && latest) {
    render(latest);
  }
}

// Moves to an address of the page with one new history entry (none when
// it is the address shown).
function go(address) {
  if (address !== location.pathname + location.search) history.pushState(null, "", address);
  showSection();
}

document.addEventListener("click", (event) => {
  const a = event.target.closest("a[data-nav]");
  if (!a || event.defaultPrevented || event.button !== 0) return;
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  go(a.getAttribute("href"));
});

window.addEventListener("popstate", showSection);

// ---- Status ----

async function refresh() {
  let s;
  try {
    s = await read("/api/status");
  } catch (e) {
    setText("message", "Den lokale status kunne ikke læses: " + errorText(e));
    return;
  }
  const wasConfigured = Boolean(latest && latest.configured);
  latest = s;
  unlock();
  render(s);
  // The computer list waits for a configured status; the log changes with
  // the configuration.
  if (Boolean(s.configured) !== wasConfigured) {
    loadComputers();
    loadLog();
  }
}

function render(s) {
  const st = s.status || {};
  const configured = Boolean(s.configured);
  setText("top-state", label(st.state));
  setText("summary-state", label(st.state));
  setText("message", message(s));
  setText("summary-updated", danishTime(st.updated));
  setText("summary-server", s.server || "Ikke sat op");
  setText("summary-computer", s.computer || "");
  setText("summary-synced", danishTime(st.last_synced));
  setText("summary-count", st.files_changed ? st.files_changed + " filhandlinger i denne kørsel" : "");
  setText("files-folder", s.folder || "-");
  setText("files-current", st.current_file || "Ingen fil lige nu");
  setText("files-last", st.last_file || "Ingen endnu");
  setText("version", s.version || "");

  $("invite-form").hidden = !(configured && st.state === "pending");
  $("picture-block").hidden = !configured;
  $("disconnect-block").hidden = !configured;
  $("admin-block").hidden = !(configured && s.role === "admin");
  $("app-files").hidden = !configured;
  $("app-website").hidden = !(configured && (s.role === "admin" || s.role === "website"));
  $("no-apps").hidden = configured;
  setText(
    "admin-until",
    s.admin_until
      ? "Administratoradgang udløber " + danishTime(s.admin_until) + "."
      : "Administratoradgang uden udløbsdato.",
  );
  renderUpdate(s);
  renderServices(configured ? s.services : []);

  if (!configured) {
    if (location.pathname !== "/setup") {
      history.replaceState(null, "", "/setup");
      showSection();
    }
    if (!$("setup-folder").value) $("setup-folder").value = s.folder || "";
    if (!$("setup-computer").value) $("setup-computer").value = s.computer || "";
    return;
  }
  if (location.pathname === "/setup" && !formFilled) {
    for (const key of IDENTITY) $("setup-" + key).value = s[key] || "";
    setText("setup-submit", "Gem ændringer");
    formFilled = true;
  }
  if (s.role === "admin" && location.pathname === "/" && !reviewsDrawn) loadReviews();
  if (!pictureLoaded && location.pathname === "/setup") loadPicture();
  if (!presenceStarted && document.visibilityState === "visible") {
    presenceStarted = true;
    presence(true);
  }
}

// The version block: what the last check found and how far the package is.
function renderUpdate(s) {
  const u = s.update || {};
  const f = s.update_file || {};
  let text = "Kontrollerer nyeste version...";
  if (u.error) text = u.error;
  else if (u.available) text = "Ny version " + u.latest + " er klar. Din version er " + s.version + ".";
  else if (u.latest) text = "Du bruger version " + s.version + ". Nyeste version er " + u.latest + ".";
  setText("update-message", text);
  let pkg = f.error || "";
  if (f.phase === "downloading") {
    pkg = "Henter og kontrollerer pakken: " + mebibytes(f.bytes) + " af " + mebibytes(f.total) + " MB.";
  } else if (f.phase === "ready") {
    pkg = f.installable
      ? "Pakken er kontrolleret og klar til installation."
      : "Pakken er kontrolleret. Hent den, og følg installationsvejledningen.";
  } else if (f.phase === "installing") {
    pkg = "Installationen er startet. Kelbrin genstarter om lidt.";
  }
  setText("package-message", pkg);
  const busy = ["downloading", "ready", "installing"].includes(f.phase);
  $("update-download").hidden = !(u.available && !busy);
  $("update-package").hidden = !f.ready;
  $("update-install").hidden = !(f.ready && f.installable);
  if (u.page) {
    $("update-page").href = u.page;
    try {
      $("update-guide").href = new URL("download.html", u.page).href;
    } catch (e) {
      $("update-guide").removeAttribute("href");
    }
  }
}

// Linked services: https addresses only, at most 12, in order.
function renderServices(list) {
  const shown = [];
  for (const service of Array.isArray(list) ? list : []) {
    if (shown.length === 12) break;
    if (typeof service.name !== "string" || typeof service.url !== "string") continue;
    let url;
    try {
      url = new URL(service.url);
    } catch (e) {
      continue;
    }
    if (url.protocol === "https:") shown.push({ name: service.name, url: service.url });
  }
  const fingerprint = JSON.stringify(shown);
  if (fingerprint === fingerprints.services) return;
  fingerprints.services = fingerprint;
  const blocks = document.createDocumentFragment();
  for (const service of shown) {
    const block = document.createElement("section");
    block.className = "block";
    const heading = document.createElement("h2");
    heading.textContent = service.name;
    const note = document.createElement("p");
    note.className = "muted";
    note.textContent = "Ekstern tjeneste";
    const link = document.createElement("a");
    link.href = service.url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.textContent = "Åbn " + service.name;
    const line = document.createElement("p");
    line.append(link);
    block.append(heading, note, line);
    blocks.append(block);
  }
  $("services").replaceChildren(blocks);
}

// ---- Lists on the home section ----

async function loadLog() {
  let text;
  try {
    text = await read("/api/diagnostics", "text");
  } catch (e) {
    setText("log", "Loggen kunne ikke læses: " + errorText(e));
    setText("recent-log", "Loggen kunne ikke læses: " + errorText(e));
    return;
  }
  setText("log", text || "Ingen aktivitet endnu.");
  const trimmed = text.trim();
  setText("recent-log", trimmed ? trimmed.split("\n").slice(-6).join("\n") : "Ingen aktivitet endnu.");
}

async function loadComputers() {
  if (!latest || !latest.configured || location.pathname !== "/") return;
  let list;
  try {
    list = await read("/api/computers");
  } catch (e) {
    fingerprints.computers = "";
    setText("computer-count", "Computerne kunne ikke læses: " + errorText(e));
    $("computers").replaceChildren();
    return;
  }
  const fingerprint = JSON.stringify(list);
  if (fingerprint === fingerprints.computers) return;
  fingerprints.computers = fingerprint;
  setText(
    "computer-count",
    list.length === 0
      ? "Ingen computere har åbnet Kelbrin endnu."
      : list.length === 1
        ? "1 computer"
        : list.length + " computere",
  );
  const rows = document.createDocumentFragment();
  for (const c of list) rows.append(computerRow(c));
  $("computers").replaceChildren(rows);
}

function computerRow(c) {
  const row = document.createElement("li");
  if (c.avatar) {
    const img = document.createElement("img");
    img.className = "avatar";
    img.alt = "";
    img.width = 40;
    img.height = 40;
    img.src = "/api/avatar?id=" + encodeURIComponent(c.id) + "&t=" + encodeURIComponent(c.avatar_time || 0);
    row.append(img);
  } else {
    const initial = document.createElement("span");
    initial.className = "avatar initial";
    initial.setAttribute("aria-hidden", "true");
    initial.textContent = (Array.from(c.person || c.computer || "?")[0] || "?").toUpperCase();
    row.append(initial);
  }
  const text = document.createElement("div");
  const name = document.createElement("strong");
  name.textContent = c.computer || "";
  const person = document.createElement("span");
  person.textContent = c.person || "";
  const seen = document.createElement("span");
  seen.className = c.open ? "presence open" : "presence";
  seen.textContent = c.open
    ? "Dashboard åbent"
    : readableTime(c.dashboard_at)
      ? "Sidst åbent " + danishTime(c.dashboard_at)
      : "Dashboard ikke åbnet";
  text.append(name, person, seen);
  row.append(text);
  return row;
}

async function loadReviews() {
  if (!latest || !latest.configured || latest.role !== "admin" || location.pathname !== "/") return;
  reviewsDrawn = true;
  let list;
  try {
    list = await read("/api/reviews");
  } catch (e) {
    fingerprints.reviews = "";
    const line = document.createElement("li");
    line.textContent = "Godkendelser kunne ikke hentes: " + errorText(e);
    $("reviews").replaceChildren(line);
    return;
  }
  const fingerprint = JSON.stringify(list);
  if (fingerprint === fingerprints.reviews) return;
  fingerprints.reviews = fingerprint;
  const lines = document.createDocumentFragment();
  if (list.length === 0) {
    const line = document.createElement("li");
    line.textContent = "Ingen aktive godkendelseslinks.";
    lines.append(line);
  }
  for (const review of list) {
    const line = document.createElement("li");
    const title = document.createElement("strong");
    title.textContent = review.title || "";
    line.append(title, " - " + (review.status || ""));
    lines.append(line);
  }
  $("reviews").replaceChildren(lines);
}

// ---- Presence ----

// Tells the room whether this dashboard is open. keepalive lets the report
// outlive the page; it is a fetch rather than a beacon because a beacon
// from a no-referrer page carries "Origin: null".
function presence(open) {
  if (!latest || !latest.configured) return;
  fetch("/api/dashboard-presence", {
    method: "POST",
    keepalive: true,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ open }),
  }).catch(() => {});
}

document.addEventListener("visibilitychange", () => presence(document.visibilityState === "visible"));
window.addEventListener("pagehide", () => presence(false));

// ---- Setup ----

function fieldValues() {
  const body = {};
  for (const key of [...IDENTITY, "invite"]) body[key] = $("setup-" + key).value;
  return body;
}

$("setup-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const body = fieldValues();
  if (latest && latest.configured) {
    const changed = IDENTITY.some((key) => body[key].trim() !== (latest[key] || ""));
    if (changed) {
      if (!window.confirm(CHANGE_QUESTION)) return;
      body.resetState = true;
    }
  }
  const button = $("setup-submit");
  setText("setup-feedback", "Gemmer opsætning...");
  button.disabled = true;
  try {
    const { error } = await post("/api/setup", body);
    if (error) {
      setText("setup-feedback", error);
    } else {
      $("setup-invite").value = "";
      setText("setup-feedback", "");
      // A new identity is a new picture and presence record.
      formFilled = false;
      pictureLoaded = false;
      presenceStarted = false;
      go("/");
      await refresh();
    }
  } catch (e) {
    setText("setup-feedback", errorText(e));
  } finally {
    button.disabled = false;
  }
});

$("invite-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const code = $("invite-code").value.trim();
  if (!code) {
    setText("invite-feedback", "Indsæt koden først.");
    return;
  }
  setText("invite-feedback", "Sender koden...");
  try {
    const { error } = await post("/api/invite", { code });
    if (error) {
      setText("invite-feedback", error);
      return;
    }
    $("invite-code").value = "";
    setText("invite-feedback", "Koden kontrolleres på serveren.");
    refresh();
  } catch (e) {
    setText("invite-feedback", errorText(e));
  }
});

$("pick-folder").addEventListener("click", async () => {
  setText("setup-feedback", "Vælg en mappe på computeren.");
  try {
    const { response, error } = await post("/api/pick-folder");
    if (error) {
      setText("setup-feedback", error);
      return;
    }
    $("setup-folder").value = (await response.json()).folder;
    setText("setup-feedback", "Mappe valgt.");
  } catch (e) {
    setText("setup-feedback", errorText(e));
  }
});

// ---- Picture ----

async function loadPicture() {
  pictureLoaded = true;
  let response;
  try {
    response = await call("/api/avatar");
  } catch (e) {
    pictureLoaded = false;
    setText("picture-feedback", "Billedet kunne ikke hentes: " + errorText(e));
    return;
  }
  if (response.status === 404) {
    $("picture").hidden = true;
    $("picture").removeAttribute("src");
    $("no-picture").hidden = false;
    return;
  }
  if (!response.ok) {
    pictureLoaded = false;
    setText("picture-feedback", "Billedet kunne ikke hentes: HTTP " + response.status);
    return;
  }
  $("picture").src = "/api/avatar?t=" + Date.now();
  $("picture").hidden = false;
  $("no-picture").hidden = true;
}

// The chosen file, cut to its largest centred square on the 512 x 512
// canvas. The decoded image is closed at once: only the canvas is kept.
$("picture-file").addEventListener("change", async () => {
  const file = $("picture-file").files[0];
  $("picture-save").disabled = true;
  if (!file) return;
  if (file.type !== "image/jpeg" && file.type !== "image/png") {
    setText("picture-feedback", "Vælg et JPEG- eller PNG-billede.");
    return;
  }
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch (e) {
    setText("picture-feedback", "Billedet kunne ikke åbnes: " + errorText(e));
    return;
  }
  const canvas = $("crop");
  const side = Math.min(bitmap.width, bitmap.height);
  const context = canvas.getContext("2d");
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(
    bitmap,
    (bitmap.width - side) / 2,
    (bitmap.height - side) / 2,
    side,
    side,
    0,
    0,
    canvas.width,
    canvas.height,
  );
  bitmap.close();
  canvas.hidden = false;
  setText("picture-feedback", "Kontrollér udsnittet, og gem billedet.");
  $("picture-save").disabled = false;
});

$("picture-save").addEventListener("click", async () => {
  const button = $("picture-save");
  button.disabled = true;
  setText("picture-feedback", "Gemmer billede...");
  const blob = await new Promise((done) => $("crop").toBlob(done, "image/jpeg", 0.85));
  if (!blob) {
    setText("picture-feedback", "Billedet kunne ikke klargøres.");
    button.disabled = false;
    return;
  }
  try {
    const { error } = await post("/api/avatar", blob, "image/jpeg");
    if (error) {
      setText("picture-feedback", error);
      button.disabled = false;
      return;
    }
  } catch (e) {
    setText("picture-feedback", errorText(e));
    button.disabled = false;
    return;
  }
  $("crop").hidden = true;
  $("picture-file").value = "";
  await loadPicture();
  fingerprints.computers = "";
  fingerprints.reviews = "";
  setText("picture-feedback", "Billedet er gemt og bliver synkroniseret.");
});

// ---- Update ----

$("update-download").addEventListener("click", async () => {
  const button = $("update-download");
  button.disabled = true;
  setText("update-feedback", "Henter pakken fra opdateringsserveren...");
  try {
    const { error } = await post("/api/update/download");
    setText("update-feedback", error);
  } catch (e) {
    setText("update-feedback", errorText(e));
  }
  button.disabled = false;
  await refresh();
});

$("update-install").addEventListener("click", async () => {
  if (!window.confirm(INSTALL_QUESTION)) return;
  setText("update-feedback", "Starter installationen...");
  try {
    const { error } = await post("/api/update/install");
    setText("update-feedback", error || "Installationen er startet. Kelbrin genstarter om lidt.");
  } catch (e) {
    setText("update-feedback", errorText(e));
  }
});

// ---- Disconnect ----

$("disconnect").addEventListener("click", async () => {
  if (!window.confirm(DISCONNECT_QUESTION)) return;
  setText("disconnect-feedback", "Afbryder forbindelsen...");
  let answer;
  try {
    const { response, error } = await post("/api/disconnect");
    if (error) {
      setText("disconnect-feedback", error);
      return;
    }
    answer = (await response.json()).server;
  } catch (e) {
    setText("disconnect-feedback", errorText(e));
    return;
  }
  $("setup-form").reset();
  setText("setup-submit", "Gem og tilslut");
  setText("disconnect-feedback", "");
  latest = null;
  pictureLoaded = false;
  presenceStarted = false;
  formFilled = false;
  reviewsDrawn = false;
  fingerprints = { computers: "", reviews: "", services: "" };
  $("computers").replaceChildren();
  $("reviews").replaceChildren();
  setText("computer-count", "");
  go("/setup");
  await refresh();
  setText(
    "setup-feedback",
    answer === "revoked"
      ? "Forbindelsen er afbrudt. Denne computers adgang er fjernet på serveren. Vælg en ny server for at tilslutte igen."
      : "Forbindelsen er afbrudt lokalt. Serveren kunne ikke bekræfte tilbagekaldelsen; bed administratoren fjerne computeren der. Vælg en ny server for at tilslutte igen.",
  );
});

// ---- Start ----

showSection();
refresh();
loadLog();
setInterval(refresh, 2000);
setInterval(loadLog, 5000);
setInterval(loadComputers, 5000);
setInterval(loadReviews, 10000);
setInterval(() => {
  if (presenceStarted && document.visibilityState === "visible") presence(true);
}, 30000);
