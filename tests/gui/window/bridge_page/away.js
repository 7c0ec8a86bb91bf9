// Runs only if the window let the page navigate away from itself.
window.qoxHost('navigated', [location.href]);
