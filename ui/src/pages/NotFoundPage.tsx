export function NotFoundPage() {
  return (
    <section className="empty-state" role="alert" data-testid="not-found">
      <h2>页面不存在</h2>
      <p>请从左侧导航选择一个 Marlune 模块。</p>
    </section>
  );
}
