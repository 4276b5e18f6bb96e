// Draws a scenario page's diagrams with Mermaid, then makes them readable:
// each arrow's label links to its row in the table of messages, the
// lifeline names are pinned to the top of the diagram's box, and the box
// above the diagram shows or hides the port mapper's traffic. The body's
// data-rendered says when all is done ("yes"), or what failed.
(function () {
  'use strict';
  const svgNS = 'http://www.w3.org/2000/svg';

  // The i-th message label of the diagram to its row, "m12".
  function linkArrows(box) {
    const rows = box.dataset.arrows.split(' ').filter(Boolean);
    const labels = box.querySelectorAll('pre.mermaid svg text.messageText');
    labels.forEach((label, i) => {
      if (i >= rows.length) return;
      const a = document.createElementNS(svgNS, 'a');
      a.setAttribute('href', '#m' + rows[i]);
      label.parentNode.insertBefore(a, label);
      a.appendChild(label);
    });
  }

  // Each lifeline's box (or figure) with its name, at the top of the diagram
  // (the same row is drawn again at the bottom).
  function topRow(svg) {
    return [...svg.querySelectorAll('[data-et="participant"]')]
      .filter(g => g.matches('.actor-top') || g.querySelector('.actor-top'));
  }

  // A copy of the diagram cut to its top row of lifeline boxes, in a strip
  // that sticks to the top of the diagram's box and covers the original row.
  function pinLifelines(box) {
    const svg = box.querySelector('pre.mermaid svg');
    const tops = topRow(svg);
    if (!tops.length) return;
    const frame = svg.getBoundingClientRect();
    let bottom = 0;
    tops.forEach(t => { bottom = Math.max(bottom, t.getBoundingClientRect().bottom - frame.top); });
    const band = Math.ceil(bottom) + 2;
    const view = svg.viewBox.baseVal;
    const scale = view.height / frame.height;

    const copy = svg.cloneNode(true);
    const id = svg.id + '-lifelines';
    copy.id = id;
    // Mermaid's styles are scoped by the diagram's id.
    copy.querySelectorAll('style').forEach(s => {
      s.textContent = s.textContent.split('#' + svg.id).join('#' + id);
    });
    // Only the top row is wanted: a note drawn close under it is dropped,
    // and the copy's ids, which would clash with the diagram's.
    copy.querySelectorAll('.note, .noteText').forEach(e => e.remove());
    copy.querySelectorAll('[id]').forEach(e => { if (e !== copy) e.removeAttribute('id'); });
    copy.setAttribute('viewBox', [view.x, view.y, view.width, band * scale].join(' '));
    copy.setAttribute('width', frame.width);
    copy.setAttribute('height', band);
    copy.style.maxWidth = 'none';
    copy.setAttribute('aria-hidden', 'true');
    copy.removeAttribute('aria-roledescription');

    const strip = document.createElement('div');
    strip.className = 'lifelines';
    strip.appendChild(copy);
    box.insertBefore(strip, box.firstChild);
    svg.style.marginTop = -band + 'px';
  }

  function toggle() {
    const box = document.getElementById('show-infrastructure');
    if (!box) return;
    const apply = () => document.body.classList.toggle('show-infrastructure', box.checked);
    box.addEventListener('change', apply);
    // A link to a hidden row (from a trace or another page) shows them. The
    // fragment is looked up as an id, not a selector: any text may follow '#'.
    let id = location.hash.slice(1);
    try { id = decodeURIComponent(id); } catch (e) { /* a stray '%': taken as it is */ }
    const target = id && document.getElementById(id);
    if (target && target.classList.contains('infrastructure')) box.checked = true;
    apply();
  }

  const body = document.body;
  const boxes = document.querySelectorAll('.diagram');
  if (!boxes.length) return;
  // Every diagram is drawn while shown (Mermaid measures text as it lays it
  // out); the toggle hides one of them afterwards.
  mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', maxTextSize: 5000000,
                       maxEdges: 100000,
                       sequence: { useMaxWidth: false, mirrorActors: true } });
  mermaid.run({ querySelector: '.diagram pre.mermaid' })
    .then(() => {
      boxes.forEach(box => { linkArrows(box); pinLifelines(box); });
      body.classList.add('drawn');
      toggle();
      body.setAttribute('data-rendered', 'yes');
    })
    .catch(e => body.setAttribute('data-rendered', 'error: ' + e));
})();
