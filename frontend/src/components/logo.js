// The sidebar logo: two opposed white arrows on a violet gradient disc. It is
// carried as a data URI so the built assets stay one script, one style sheet
// and one font.
const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#a78bfa"/><stop offset="1" stop-color="#6d28d9"/></linearGradient></defs>
<circle cx="32" cy="32" r="32" fill="url(#g)"/>
<g fill="none" stroke="#fff" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round">
<path d="M24 46V18"/><path d="M15 27l9-9 9 9"/>
<path d="M40 18v28"/><path d="M31 37l9 9 9-9"/></g></svg>`

export const logoSrc = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg)
