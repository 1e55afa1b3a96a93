(function () {
  var badge = document.getElementById('runtime-badge');
  var inside = false;
  try { inside = window.external && window.external.appIsRuntime == 1; } catch (e) { inside = false; }
  if (badge) { badge.textContent = inside ? 'Running inside Quillmark' : 'Opened in a browser'; }
  var here = location.pathname.split('/').pop() || 'index.html';
  document.querySelectorAll('.masthead nav a').forEach(function (a) {
    if (a.getAttribute('href') === here) { a.className = 'current'; }
  });
})();
