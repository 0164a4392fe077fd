// The share link's page: copies the mail text to the clipboard, or selects
// it for copying by hand.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const button = document.getElementById("copy-mail");
  const text = document.getElementById("mail-text");
  const status = document.getElementById("copy-status");
  if (!button || !text || !status) return;
  const copied = () => {
    status.textContent = "Mailteksten er kopieret.";
  };
  const failed = () => {
    text.select();
    status.textContent = "Kopiering mislykkedes. Markér teksten og kopiér den manuelt.";
  };
  const fallback = () => {
    text.select();
    try {
      if (document.execCommand("copy")) {
        copied();
        return;
      }
    } catch (e) {
      // Shown below.
    }
    failed();
  };
  button.addEventListener("click", () => {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text.value).then(copied, fallback);
    } else {
      fallback();
    }
  });
});
