// The colour form of the settings page: the preview beside it follows the
// two colour fields as they change, before anything is saved. The colours
// go in through the CSSOM, as the page allows no style attributes.
"use strict";

document.addEventListener("DOMContentLoaded", () => {
  const form = document.querySelector("form[data-share-theme]");
  const preview = document.querySelector("[data-share-preview]");
  if (!form || !preview) return;
  const fields = [
    [form.querySelector('input[name="primary"]'), "--share-primary"],
    [form.querySelector('input[name="accent"]'), "--share-accent"],
  ];
  for (const [field, property] of fields) {
    if (!field) continue;
    const copy = () => preview.style.setProperty(property, field.value);
    copy();
    field.addEventListener("input", copy);
  }
});
