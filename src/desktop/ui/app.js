// The dashboard page: polls the status, sets the computer up and hands
// invitation codes to the engine. Every call is a fetch, so it carries
// the page's Origin.
"use strict";

const $ = (id) => document.getElementById(id);
let last = null;
let editing = false;
let pendingReset = false;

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

function label(state) {
  return LABELS[state] || state || "Starter";
}

function message(s) {
  const st = s.status;
  if (s.error) return "Kelbrin kunne ikke starte: " + s.error + ". Åbn Diagnostik for detaljer.";
  if (!s.configured) return "Kelbrin skal sættes op på denne computer.";
  switch (st.state) {
    case "connecting":
      return "Kelbrin kontakter serveren.";
    case "pending":
      return "Computeren afventer godkendelse. Kontakt ejeren af serveren, eller indsæt en engangskode nedenfor.";
    case "syncing":
      return st.current_file ? "Kelbrin arbejder med " + st.current_file + "." : "Kelbrin synkroniserer filer.";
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

function show(id, on) {
  $(id).hidden = !on;
}

function say(text) {
  $("result").textContent = text;
}

async function call(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  if (response.status === 401) {
    show("locked", true);
    show("overview", false);
    show("setup", false);
    throw new Error("");
  }
  return response;
}

async function failure(response) {
  return (await response.text()).trim() || "Noget gik galt.";
}

function render(s) {
  last = s;
  show("locked", false);
  $("version").textContent = "Kelbrin " + s.version;
  const setup = editing || !s.configured;
  show("setup", setup);
  show("cancel-setup", s.configured);
  renderUpdate(s);
  show("overview", !setup);
  if (!setup) {
    $("state").textContent = label(s.status.state);
    $("message").textContent = message(s);
    for (const key of ["server", "folder", "person", "computer"]) $(key).textContent = s[key] || "";
    show("invite-form", s.status.state === "pending");
    show("open-admin", s.role === "admin");
    show("open-website", s.role === "admin" || s.role === "website");
  } else if (!s.configured && s.error) {
    say(s.error);
  }
}

function mebibytes(n) {
  return Math.round((n || 0) / 1048576);
}

// The version block: what the last check found and how far the package is.
function renderUpdate(s) {
  const u = s.update || {};
  const f = s.update_file || {};
  let text = "Kontrollerer nyeste version...";
  if (u.error) text = u.error;
  else if (u.available) text = "Ny version " + u.latest + " er klar. Din version er " + s.version + ".";
  else if (u.latest) text = "Du bruger version " + s.version + ". Nyeste version er " + u.latest + ".";
  $("update-message").textContent = text;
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
  $("package-message").textContent = pkg;
  const busy = ["downloading", "ready", "installing"].includes(f.phase);
  show("update-download", Boolean(u.available) && !busy);
  show("update-package", Boolean(f.ready));
  show("update-install", Boolean(f.ready) && Boolean(f.installable));
  if (u.page) {
    $("update-page").href = u.page;
    $("update-guide").href = new URL("download.html", u.page).href;
  }
  show("updates", true);
}

function fillSetup(s) {
  $("setup-server").value = s.server || "";
  $("setup-folder").value = s.folder || "";
  $("setup-person").value = s.person || "";
  $("setup-computer").value = s.computer || "";
  $("setup-invite").value = "";
}

async function refresh() {
  try {
    const response = await call("GET", "/api/status");
    if (!response.ok) return;
    const s = await response.json();
    if (!last && !s.configured) fillSetup(s);
    render(s);
  } catch (e) {
    // Shown by call, or the dashboard has stopped: the next poll tells.
  }
}

$("setup-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const body = {
    server: $("setup-server").value,
    folder: $("setup-folder").value,
    person: $("setup-person").value,
    computer: $("setup-computer").value,
    invite: $("setup-invite").value,
  };
  if (pendingReset) body.resetState = true;
  try {
    const response = await call("POST", "/api/setup", body);
    if (response.status === 409 && !pendingReset) {
      pendingReset = true;
      say((await failure(response)) + " Tryk Gem igen for at bekræfte.");
      return;
    }
    pendingReset = false;
    if (!response.ok) {
      say(await failure(response));
      return;
    }
    editing = false;
    say("Opsætningen er gemt.");
    refresh();
  } catch (e) {}
});

for (const id of ["setup-server", "setup-folder", "setup-person", "setup-computer"]) {
  $(id).addEventListener("input", () => {
    pendingReset = false;
  });
}

$("pick-folder").addEventListener("click", async () => {
  try {
    const response = await call("POST", "/api/pick-folder");
    if (!response.ok) {
      say(await failure(response));
      return;
    }
    $("setup-folder").value = (await response.json()).folder;
  } catch (e) {}
});

$("invite-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  try {
    const response = await call("POST", "/api/invite", { code: $("invite-code").value });
    say(response.ok ? "Koden er sendt til serveren." : await failure(response));
    if (response.ok) $("invite-code").value = "";
  } catch (e) {}
});

$("update-download").addEventListener("click", async () => {
  try {
    const response = await call("POST", "/api/update/download");
    if (!response.ok) say(await failure(response));
    refresh();
  } catch (e) {}
});

$("update-install").addEventListener("click", async () => {
  try {
    const response = await call("POST", "/api/update/install");
    if (!response.ok) say(await failure(response));
  } catch (e) {}
});

$("change").addEventListener("click", () => {
  editing = true;
  pendingReset = false;
  if (last) {
    fillSetup(last);
    render(last);
  }
});

$("cancel-setup").addEventListener("click", () => {
  editing = false;
  if (last) render(last);
});

$("disconnect").addEventListener("click", async () => {
  if (!window.confirm("Afbryd forbindelsen til serveren? Filerne bliver liggende på computeren.")) {
    return;
  }
  try {
    const response = await call("POST", "/api/disconnect");
    if (!response.ok) {
      say(await failure(response));
      return;
    }
    const word = (await response.json()).server;
    say(word === "revoked" ? "Forbindelsen er afbrudt." : "Forbindelsen er afbrudt her, men serveren kunne ikke nås.");
    last = null;
    refresh();
  } catch (e) {}
});

refresh();
setInterval(refresh, 2000);
