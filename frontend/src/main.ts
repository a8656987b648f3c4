import { mount } from 'svelte';
import App from './App.svelte';
import 'katex/dist/katex.min.css';
import './style.css';

// Every view reaches the program through the bound object under the name App.
const bound = window.go?.gui?.Desktop;
if (bound) window.App = bound;

mount(App, { target: document.getElementById('app')! });
