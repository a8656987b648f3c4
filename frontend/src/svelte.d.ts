declare module '*.svelte' {
  import type { Component } from 'svelte';
  const component: Component<any>;
  export default component;
}

// Style sheets imported for their effect (the terminal widget's own).
declare module '*.css' {}
